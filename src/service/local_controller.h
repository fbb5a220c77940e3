#pragma once
// The local controller service: the controller script under node as a child of this machine's programs, so that
// this machine can act as the LAN controller. garvik launches it in the background: a launch adopts a controller
// that already answers on the port, or finds the script and node, starts the child (in its own session, null
// standard streams, the pairing code only in its environment), records it in the node runtime and waits for its
// health check. `garvik-worker controller` runs it in the foreground with the terminal's streams until it ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/process/child_process.h"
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

// The controller child's command: node running the script, with PORT and the pairing code (when given; an inherited
// one is removed otherwise) in its environment. garvik's own child gets `background` settings as well: null streams,
// a session of its own, the area-job queue file and the download proxy, with loopback kept off the proxy.
struct BackgroundController {
  std::filesystem::path queue_file;
  std::optional<std::string> proxy_url;
};
platform::process::Command controller_command(const std::filesystem::path& node, const std::filesystem::path& script,
                                              std::uint16_t port, const std::optional<std::string>& pairing_code,
                                              const std::optional<BackgroundController>& background);

// A fresh code of four groups of four letters and digits, for a controller started without one.
std::string random_pairing_code();

// `garvik-worker controller`: the port, the code (none: a fresh one, announced through `say`), the node program and
// the script exactly as given.
struct ForegroundController {
  std::uint16_t port = 8787;
  std::optional<std::string> pairing_code;
  std::string node;
  std::string service_script;
};

// Checks the request ("controller port must be between 1024 and 65535", "pairing code must not be empty",
// "controller service script does not exist: {}"), announces the controller through `say`, runs it with the
// terminal's streams and reports how it ended. It never succeeds: a service that stops is the end of the controller.
std::expected<void, Error> run_controller_in_foreground(const ForegroundController& request,
                                                        const std::function<void(const std::string&)>& say);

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
