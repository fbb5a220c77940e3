#pragma once
// The spine of garvik-tui: parse the command line, run exactly one subcommand, and turn its result into the exit
// status. Nothing is read or contacted before the subcommand is known: config.json and the controller are the
// business of the commands that use them.

#include <expected>
#include <ostream>

#include "console/cli.h"
#include "platform/error/error.h"
#include "platform/process/environment.h"

namespace garvik::console {

// Runs the chosen subcommand to its end; its error is returned unchanged.
std::expected<void, Error> run_console_command(const Cli& cli, const platform::process::Environment& environment,
                                               std::ostream& out, std::ostream& err);

// The program's body: parses the whole command line (program path first) and runs its subcommand. Help, version
// and usage errors end the process in the parser, with status 0 or 2.
std::expected<void, Error> run_console(int argc, const char* const* argv);

}  // namespace garvik::console
