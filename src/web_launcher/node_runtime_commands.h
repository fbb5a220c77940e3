#pragma once
// The web commands that show and stop the children of the node runtime, and the application's version. They run on
// the request thread and hold the node runtime lock for the whole command, kills and waits included, so status
// reads, stops and starts never interleave on the same children.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/node_runtime_records.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "service/node_runtime.h"
#include "web_launcher/web_app_state.h"

namespace garvik::web_launcher {

// Reaps exited children, then describes the rest. `controller_port` only builds the one LAN URL: the LAN address
// toward `lan_probe`, or loopback when there is none or it is itself a loopback address.
commands::NodeRuntimeStatus snapshot_node_runtime(service::NodeRuntimeState& state, std::uint16_t controller_port,
                                                  std::string_view lan_probe);

std::expected<platform::json::Value, Error> get_node_runtime_status(WebAppState& state, std::uint16_t controller_port);
// A blank or absent URL stops every worker; otherwise only those of that (normalised) controller URL.
std::expected<platform::json::Value, Error> stop_worker_node(WebAppState& state, std::uint16_t controller_port,
                                                             const std::optional<std::string>& server_url);
std::expected<platform::json::Value, Error> stop_controller_node(WebAppState& state, std::uint16_t controller_port);
// Stops everything and forgets an adopted controller; answers 0.
std::expected<platform::json::Value, Error> stop_local_service(WebAppState& state);

commands::AppVersion app_version();

}  // namespace garvik::web_launcher
