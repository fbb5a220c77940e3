#pragma once
// dispatch_invoke: the one entry behind POST /api/invoke. It finds the command by its exact name in the command
// registry and runs it on the calling thread until it has finished: the command reads its arguments from the
// `args` value (the first that does not fit ends it before anything has happened) and answers a JSON value or an
// error. It keeps no state of its own.

#include <expected>
#include <string_view>
#include <vector>

#include "commands/registry.h"
#include "commands/services.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::web_launcher {

std::expected<platform::json::Value, Error> dispatch_invoke(std::string_view command,
                                                            const platform::json::Value& args,
                                                            commands::Services& services,
                                                            const commands::Caller& caller = {});

// Every command name the dispatcher accepts, in registry order.
std::vector<std::string_view> command_names();

}  // namespace garvik::web_launcher
