#pragma once
// The local controller service: garvik runs one copy of the controller script under node as its own child, so that
// this machine can act as the LAN controller. A launch adopts a controller that already answers on the port, or
// finds the script and node, starts the child (in its own session, null standard streams, the pairing code only in
// its environment), records it in the node runtime and waits for its health check.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/process/environment.h"
#include "service/node_runtime.h"

namespace garvik::service {

// The folders the program lookups start from; either may be unknown.
struct ProgramPlaces {
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::filesystem::path> executable_dir;
};
ProgramPlaces current_program_places();

// GARVIK_SERVICE_SCRIPT, then service-runtime/server.js (and the garvik-controller/ alternative) below and beside
// the working folder, then beside the executable and in its Resources folders.
std::vector<std::filesystem::path> service_script_candidates(const platform::process::Environment& environment,
                                                             const ProgramPlaces& places);
// GARVIK_NODE_BIN, then garvik-service-runtime beside the executable.
std::vector<std::filesystem::path> node_program_candidates(const platform::process::Environment& environment,
                                                           const ProgramPlaces& places);

// The first candidate that is a regular file (links followed), else "{label} was not found. Build or install the
// bundled Garvik node runtime first.".
std::expected<std::filesystem::path, Error> find_runtime_program(std::span<const std::filesystem::path> candidates,
                                                                 std::string_view label);

// A TCP connect to 127.0.0.1:port, closed at once without sending anything; the time-out is clamped to 5-30 s.
// Answers "http://127.0.0.1:{port}", or fails with "无法连接代理端口" / "连接代理端口超时".
std::expected<std::string, Error> preflight_proxy_port(std::uint16_t port, std::chrono::seconds timeout);

// The area-job queue file handed to the controller: <data folder>/area-jobs/queue.json.
std::expected<std::filesystem::path, Error> area_job_queue_file(const platform::process::Environment& environment);

struct LaunchRequest {
  std::uint16_t controller_port = 8787;
  std::optional<std::uint16_t> proxy_port;
  std::optional<std::string> pairing_code;  // already validated
};

struct LaunchContext {
  const platform::process::Environment& environment;
  GuardedNodeRuntime& runtime;
  std::int64_t (*unix_millis)();
  ProgramPlaces places = current_program_places();
  // How many health probes a started child gets, with this pause after each failed one.
  int health_attempts = 30;
  std::chrono::milliseconds health_pause{100};
};

// On success the runtime describes the controller that now serves the port: adopted (controllerUrl) or started
// and recorded. The caller builds the status reply. Launches are serialised by the runtime's launch mutex.
std::expected<void, Error> launch_controller_service(const LaunchRequest& request, LaunchContext& context);

}  // namespace garvik::service
