#pragma once
// Dataset browsing and exports of a selection of a download's records.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "commands/registry.h"

namespace garvik::commands {

std::span<const Command> dataset_commands();

}  // namespace garvik::commands
