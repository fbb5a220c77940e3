#pragma once
// Matches a process's arguments against a Command definition. Help (-h, --help and the `help` subcommand of every
// command with subcommands) and version (-V, --version where a version is set) are answered here; so are usage
// errors, which end a program with status 2.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/cli/command.h"
#include "platform/cli/matches.h"

namespace garvik::platform::cli {

// How a parse that yields no matches ends the process: help and version on standard output with status 0, usage
// errors (and help for a command given nothing) on standard error with status 2.
struct Exit {
  int status = 0;
  bool to_stderr = false;
  std::string text;
};

// `argv` holds the program path first; its last path part is the name shown in usage lines. A definition that
// check_definition refuses stops the process before any argument is read.
std::expected<Matches, Exit> try_parse(const Command& root, std::span<const std::string> argv);

// try_parse, printing the Exit and ending the process with its status.
Matches parse_or_exit(const Command& root, int argc, const char* const* argv);

// Formats an error found after parsing (while converting the matches) like the parser's own usage errors.
Exit usage_exit(const Command& root, std::string_view program_path, const UsageError& error);

// Prints the text on its stream and ends the process with its status.
[[noreturn]] void exit_with(const Exit& exit);

// The help text of the command reached by following `path` (subcommand names) from the root.
std::string render_help(const Command& root, std::string_view program_path, std::span<const std::string> path = {});

}  // namespace garvik::platform::cli
