#pragma once
// The commands of the application itself: its version, and the window commands of a desktop front end, which a
// program without a desktop answers at once (null, or why it cannot open a window).

#include <expected>
#include <span>

#include "protocol/node_runtime_records.h"
#include "commands/registry.h"
#include "platform/error/error.h"

namespace garvik::commands {

protocol::AppVersion app_version();
std::expected<protocol::AppVersion, Error> get_app_version(const NoArgs& args);

std::span<const Command> app_commands();

}  // namespace garvik::commands
