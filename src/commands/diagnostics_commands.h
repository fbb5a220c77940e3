#pragma once
// The diagnostics bundle: what a user sends along with a report.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "commands/registry.h"

namespace garvik::commands {

std::span<const Command> diagnostics_commands();

}  // namespace garvik::commands
