#pragma once
// The texts the parser prints: help of a command, usage lines and usage errors. `chain` runs from the root to the
// command concerned (global arguments of the commands above it are listed with its own); `path` is the program
// name and subcommand names as they were typed.

#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/command.h"

namespace garvik::platform::cli {

std::string render_command_help(const std::vector<const Command*>& chain, std::string_view path);
std::string render_usage_error(const std::vector<const Command*>& chain, std::string_view path,
                               std::string_view message);

// "--output <OUTPUT>", "--overwrite" or "<ACTION>", as errors name an argument.
std::string display_name(const Arg& arg);
// The same, as the usage line and the missing-argument error list it ("<ACTION>" for positionals).
std::string usage_name(const Arg& arg);

}  // namespace garvik::platform::cli
