#pragma once
// The commands that show, start and stop the children of the node runtime: the controller service and the
// integrated workers. They run on the caller's thread and hold the node runtime lock for the whole command, kills
// and waits included, so status reads, stops and starts never interleave on the same children.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/node_runtime_records.h"
#include "commands/registry.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "service/node_runtime.h"

namespace garvik::commands {

// Reaps exited children, then describes the rest. `controller_port` only builds the one LAN URL: the LAN address
// toward `lan_probe`, or loopback when there is none or it is itself a loopback address.
protocol::NodeRuntimeStatus snapshot_node_runtime(service::NodeRuntimeState& state, std::uint16_t controller_port,
                                                  std::string_view lan_probe);

// `controller_port` builds the LAN URL of the status every command here answers.
struct ControllerPortArgs {
  std::uint16_t controller_port = 0;
};

struct StopWorkerArgs {
  std::uint16_t controller_port = 0;
  std::optional<std::string> server_url;
};

struct EnsureLocalServiceArgs {
  std::optional<std::uint16_t> controller_port;
  std::optional<std::uint16_t> proxy_port;
  std::optional<std::string> pairing_code;
};

struct StartControllerArgs {
  std::string pairing_code;
  std::uint16_t controller_port = 0;
  std::optional<std::uint16_t> proxy_port;
};

std::expected<protocol::NodeRuntimeStatus, Error> get_node_runtime_status(const ControllerPortArgs& args, Services& services);
// A blank or absent URL stops every worker; otherwise only those of that (normalised) controller URL.
std::expected<protocol::NodeRuntimeStatus, Error> stop_worker_node(const StopWorkerArgs& args, Services& services);
std::expected<protocol::NodeRuntimeStatus, Error> stop_controller_node(const ControllerPortArgs& args, Services& services);
// Stops everything and forgets an adopted controller; answers 0.
std::expected<std::uint64_t, Error> stop_local_service(const NoArgs& args, Services& services);

// Adopts a controller already answering on the port (8787 when absent) or starts the local one; a blank pairing
// code counts as none.
std::expected<protocol::NodeRuntimeStatus, Error> ensure_local_service(const EnsureLocalServiceArgs& args, Services& services);
// The same with a required pairing code.
std::expected<protocol::NodeRuntimeStatus, Error> start_controller_node(const StartControllerArgs& args, Services& services);

// Starts `garvik-worker run --real` for a controller after checking the proxy, the pairing code and the channel;
// replaces an earlier worker of the same controller URL once the new one runs.
std::expected<protocol::StartWorkerNodeReply, Error> start_worker_node(
    const RequestOf<protocol::StartWorkerNodeRequest>& args, Services& services);

std::span<const Command> node_runtime_commands();

}  // namespace garvik::commands

namespace garvik::platform::json {

template <>
struct Record<commands::ControllerPortArgs> {
  using T = commands::ControllerPortArgs;
  static constexpr std::string_view name = "ControllerPortArgs";
  static constexpr auto fields = std::tuple{commands::field<commands::arg::Port>("controllerPort", &T::controller_port)};
};

template <>
struct Record<commands::StopWorkerArgs> {
  using T = commands::StopWorkerArgs;
  static constexpr std::string_view name = "StopWorkerArgs";
  static constexpr auto fields =
      std::tuple{commands::field<commands::arg::Port>("controllerPort", &T::controller_port),
                 commands::field<commands::arg::OptionalText>("serverUrl", &T::server_url)};
};

template <>
struct Record<commands::EnsureLocalServiceArgs> {
  using T = commands::EnsureLocalServiceArgs;
  static constexpr std::string_view name = "EnsureLocalServiceArgs";
  static constexpr auto fields =
      std::tuple{commands::field<commands::arg::OptionalPort>("controllerPort", &T::controller_port),
                 commands::field<commands::arg::OptionalPort>("proxyPort", &T::proxy_port),
                 commands::field<commands::arg::OptionalText>("pairingCode", &T::pairing_code)};
};

template <>
struct Record<commands::StartControllerArgs> {
  using T = commands::StartControllerArgs;
  static constexpr std::string_view name = "StartControllerArgs";
  static constexpr auto fields =
      std::tuple{commands::field<commands::arg::Text>("pairingCode", &T::pairing_code),
                 commands::field<commands::arg::Port>("controllerPort", &T::controller_port),
                 commands::field<commands::arg::OptionalPort>("proxyPort", &T::proxy_port)};
};

}  // namespace garvik::platform::json
