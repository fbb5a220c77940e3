#pragma once
// dispatch_invoke: the one entry behind POST /api/invoke. It picks the command by its exact name among the fixed
// table, reads the command's arguments from the `args` object in table order (the first that does not fit ends the
// command before anything has happened), runs the handler on the calling thread until it has finished and answers
// a JSON value or an error. It keeps no state of its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/job_config.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/process/environment.h"
#include "web_launcher/web_app_state.h"

namespace garvik::web_launcher {

struct CommandContext {
  WebAppState& state;
  Runtime& runtime;
  const platform::process::Environment& environment = platform::process::process_environment();
};

std::expected<platform::json::Value, Error> dispatch_invoke(std::string_view command,
                                                            const platform::json::Value& args,
                                                            CommandContext& context);

// Every command name the dispatcher accepts, in table order.
std::vector<std::string_view> command_names();

// Argument rules. Lookups find nothing when `args` is not a JSON object.
// The member's text, or "缺少参数: {key}" when it is missing or not a JSON string.
std::expected<std::string, Error> required_text_arg(const platform::json::Value& args, std::string_view key);
std::optional<std::string> optional_text_arg(const platform::json::Value& args, std::string_view key);
// "controllerPort" as a JSON unsigned integer up to 65535, else "缺少参数: controllerPort".
std::expected<std::uint16_t, Error> controller_port_arg(const platform::json::Value& args);
std::optional<std::uint16_t> optional_port_arg(const platform::json::Value& args, std::string_view key);
// The texts among the array's elements, in order; other elements are skipped.
std::vector<std::string> text_array_items(const platform::json::Value& array);
// The member read as a JobConfig, or "下载配置无效: {reader's text}" (a missing member reads as null).
std::expected<core::JobConfig, Error> config_arg(const platform::json::Value& args, std::string_view key);

}  // namespace garvik::web_launcher
