/*
 * Brings up a controller service on this machine and finds what it needs to run. A background
 * launch probes the port first and adopts a controller that answers; otherwise it finds the script
 * and node, prepares the queue folder, tests the proxy, spawns the child, records it in the shared
 * node runtime and polls its health. The foreground path builds its command with the same
 * function, but takes program and script as given and blocks until the child ends. Anything that
 * can be refused without a child is checked before the spawn, so that such a failure leaves an
 * earlier recorded controller untouched.
 */
#include "service/local_controller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/fs/file.h"
#include "platform/process/child.h"
#include "platform/process/child_process.h"
#include "platform/text/utf8.h"
#include "service/app_data_dir.h"
#include "service/controller_connect.h"
#include "service/service_url.h"

namespace garvik::service {

namespace fs = std::filesystem;

namespace {

// The second name the service folder may go by in an installed layout.
constexpr std::string_view alternative_script_dir = "garvik-controller";
constexpr std::string_view no_proxy_hosts = "127.0.0.1,localhost";

// A value that is not valid UTF-8 counts as unset, so the lookup simply goes on to the next
// candidate.
std::optional<std::string> text_variable(const platform::process::Environment& environment, std::string_view name) {
  auto value = environment.get(name);
  if (!value || !platform::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// A folder, a broken link and a path that cannot be examined all count as missing.
bool is_existing_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Paths are raw bytes and need not be UTF-8. This form is for the recorded command text only; the
// spawn uses the native path.
std::string shown_path(const fs::path& path) { return platform::text::to_valid_utf8(path.native()); }

// Stops the recorded controller only when it is still the child this launch started.
void stop_own_controller(GuardedNodeRuntime& runtime, pid_t pid) {
  (void)runtime.with([&](NodeRuntimeState& state) {
    // The health wait runs outside the guard, so the record may have been replaced or cleared by
    // the time it fails. Comparing the pid inside the call keeps a different controller from being
    // stopped.
    if (state.controller && state.controller->child.pid() == pid) stop_controller_process(state);
  });
}

// Takes over a controller that already answers. With a pairing code the connect has to succeed
// before the URL is stored. A recorded child is left in place, because it may be the very process
// that answered, as when a second launch names the same port.
std::expected<void, Error> adopt(const LaunchRequest& request, LaunchContext& context, const std::string& base) {
  if (request.pairing_code) {
    auto connected = connect_controller(base, *request.pairing_code);
    if (!connected) return std::unexpected(std::move(connected.error()));
  }
  return context.runtime.with([&](NodeRuntimeState& state) { state.controller_url = base; });
}

}  // namespace

// Every name is set exactly once: the inherited value is replaced, and the lower-case proxy names some programs
// prefer are set beside the upper-case ones.
platform::process::Command controller_command(const fs::path& node, const fs::path& script, std::uint16_t port,
                                              const std::optional<std::string>& pairing_code,
                                              const std::optional<BackgroundController>& background) {
  platform::process::Command command;
  command.program = node.native();
  command.args = {script.native()};
  command.env = {{"PORT", std::to_string(port)}};
  // Only the background child is cut off from the terminal. A foreground controller keeps the
  // inherited streams and session, and gets none of the queue or proxy settings.
  if (background) {
    command.stdin_mode = command.stdout_mode = command.stderr_mode = platform::process::Stdio::null;
    command.new_session = true;
    command.env.emplace_back("GARVIK_AREA_JOB_STATE_FILE", background->queue_file.native());
    // Node ignores the proxy variables for its own requests unless this is set.
    command.env.emplace_back("NODE_USE_ENV_PROXY", "1");
    command.env.emplace_back("NO_PROXY", std::string(no_proxy_hosts));
    command.env.emplace_back("no_proxy", std::string(no_proxy_hosts));
  }
  // The code goes into the environment and not into the arguments, which the system's process list
  // would show.
  if (pairing_code) {
    command.env.emplace_back(std::string(pairing_code_variable), *pairing_code);
  } else {
    // A code inherited from garvik's own environment is not one the user gave for this controller.
    command.env_removed.emplace_back(pairing_code_variable);
  }
  // Without a proxy URL, inherited proxy variables are neither replaced nor removed.
  if (background && background->proxy_url) {
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
      command.env.emplace_back(name, *background->proxy_url);
    }
    // An inherited ALL_PROXY would otherwise remain as a second proxy setting beside the one
    // chosen here.
    for (const char* name : {"ALL_PROXY", "all_proxy"}) command.env_removed.emplace_back(name);
  }
  return command;
}

// Each character is one of 32, so 16 draws span 80 bits. A hyphen goes in before the characters at
// index 4, 8 and 12, which makes 19 characters in the form XXXX-XXXX-XXXX-XXXX.
std::string random_pairing_code() {
  // Letters and digits that are hard to confuse when read off a screen and typed on another machine.
  constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string code;
  for (int i = 0; i < 16; ++i) {
    if (i > 0 && i % 4 == 0) code.push_back('-');
    code.push_back(alphabet[pick(device)]);
  }
  return code;
}

std::expected<void, Error> run_controller_in_foreground(const ForegroundController& request,
                                                        const std::function<void(const std::string&)>& say) {
  // The type already limits the port to 65535, so only the lower bound needs a check.
  if (request.port < 1024) return std::unexpected(Error("controller port must be between 1024 and 65535"));
  const bool generated = !request.pairing_code.has_value();
  // Trimming comes before the empty check, so a given code made only of spaces is refused as well.
  const std::string code =
      generated ? random_pairing_code() : std::string(platform::text::trim_ascii_space(*request.pairing_code));
  if (code.empty()) return std::unexpected(Error("pairing code must not be empty"));
  // With an error code passed in, a path that cannot be examined counts as not being a regular
  // file instead of throwing.
  std::error_code ignored;
  if (!fs::is_regular_file(request.service_script, ignored)) {
    return std::unexpected(Error(fmt::format("controller service script does not exist: {}", request.service_script)));
  }

  // Only a generated code is announced; a given one is already known to the user and is not
  // repeated on the terminal.
  if (generated) say(fmt::format("Pairing code for this controller's workers: {}", code));
  say(fmt::format("Garvik controller starting on 0.0.0.0:{}; workers upload artifacts back to this host", request.port));
  auto child = platform::process::ChildProcess::spawn(
      controller_command(request.node, request.service_script, request.port, code, std::nullopt));
  if (!child) {
    return std::unexpected(std::move(child.error()).context(fmt::format("failed to start controller with {}", request.node)));
  }
  auto status = child->wait();
  if (!status) {
    return std::unexpected(std::move(status.error()).context(fmt::format("failed to start controller with {}", request.node)));
  }
  // The status is the raw wait value, so the macros have to separate an exit from a signal before
  // the code can be read. Even exit code 0 is reported as an error, because a working controller
  // keeps serving.
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    return std::unexpected(Error(fmt::format(
        "controller service exited cleanly without serving port {}; check that --service-script really starts the "
        "local service",
        request.port)));
  }
  return std::unexpected(Error(fmt::format("controller service exited with {}",
                                           platform::process::describe_wait_status(*status))));
}

ProgramPlaces current_program_places() {
  ProgramPlaces places;
  std::error_code error;
  // Each call sets the error anew, so a working folder that cannot be read does not spoil the
  // second lookup. A field that stays empty drops the candidates built from it.
  if (auto cwd = fs::current_path(error); !error) places.working_dir = cwd;
  // This link names the running program's real file, so the folder is right even when the program
  // was started through PATH or a symbolic link.
  if (auto exe = fs::read_symlink("/proc/self/exe", error); !error) places.executable_dir = exe.parent_path();
  return places;
}

// Only lists paths; whether they exist is decided in find_runtime_program. The named script comes
// first, but if it is missing the later ones are still tried. With the variable and both folders
// known there are 1 + 4 + 6 = 11 entries.
std::vector<fs::path> service_script_candidates(const platform::process::Environment& environment,
                                                const ProgramPlaces& places) {
  std::vector<fs::path> candidates;
  if (auto named = text_variable(environment, "GARVIK_SERVICE_SCRIPT")) candidates.emplace_back(*named);
  const fs::path script = "server.js";
  const fs::path runtime = "service-runtime";
  const fs::path alternative{std::string(alternative_script_dir)};
  if (const auto& w = places.working_dir) {
    candidates.push_back(*w / runtime / script);
    candidates.push_back(*w / ".." / runtime / script);
    candidates.push_back(*w / alternative / script);
    candidates.push_back(*w / ".." / alternative / script);
  }
  if (const auto& d = places.executable_dir) {
    candidates.push_back(*d / runtime / script);
    // Both spellings are listed because file names on Linux are normally case-sensitive.
    candidates.push_back(*d / ".." / "Resources" / runtime / script);
    candidates.push_back(*d / ".." / "resources" / runtime / script);
    candidates.push_back(*d / alternative / script);
    candidates.push_back(*d / ".." / "Resources" / alternative / script);
    candidates.push_back(*d / ".." / "resources" / alternative / script);
  }
  return candidates;
}

std::vector<fs::path> node_program_candidates(const platform::process::Environment& environment,
                                              const ProgramPlaces& places) {
  std::vector<fs::path> candidates;
  if (auto named = text_variable(environment, "GARVIK_NODE_BIN")) candidates.emplace_back(*named);
  if (places.executable_dir) candidates.push_back(*places.executable_dir / "garvik-service-runtime");
  return candidates;
}

// The hit is returned as it was spelled, without resolving links or "..". An empty list gives the
// same error as a list without a hit.
std::expected<fs::path, Error> find_runtime_program(std::span<const fs::path> candidates, std::string_view label) {
  for (const auto& candidate : candidates) {
    if (is_existing_file(candidate)) return candidate;
  }
  return std::unexpected(
      Error(fmt::format("{} was not found. Build or install the bundled Garvik node runtime first.", label)));
}

std::expected<std::string, Error> preflight_proxy_port(std::uint16_t port, std::chrono::seconds timeout) {
  if (port == 0) return std::unexpected(Error("proxy port must be between 1 and 65535"));
  const std::string url = fmt::format("http://127.0.0.1:{}", port);
  // A request for 1 second waits up to 5, and one for 60 seconds up to 30.
  timeout = std::clamp(timeout, std::chrono::seconds(5), std::chrono::seconds(30));
  const auto refused = [](int code) { return Error(platform::fs::os_error_text(code)).context("无法连接代理端口"); };

  // On a non-blocking socket connect returns at once, so the poll below can limit the wait; a
  // blocking connect would wait as long as the kernel decides.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(refused(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Holds the outcome of the steps below, 0 for success, since the close may overwrite errno
  // before it is reported.
  int code = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) code = errno;
  if (code == EINPROGRESS) {
    pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
    int ready;
    // An interrupting signal says nothing about the proxy, so the wait is taken up again.
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(timeout).count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      ::close(fd);
      return std::unexpected(Error("连接代理端口超时"));
    }
    // Readiness means only that the connect has ended. SO_ERROR tells how: 0 when connected, or a
    // code such as ECONNREFUSED.
    socklen_t length = sizeof code;
    if (ready < 0) {
      code = errno;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0) {
      code = errno;
    }
  }
  ::close(fd);
  if (code != 0) return std::unexpected(refused(code));
  return url;
}

std::expected<fs::path, Error> area_job_queue_file(const platform::process::Environment& environment) {
  auto data = app_data_dir(environment);
  if (!data) return std::unexpected(std::move(data.error()));
  return *data / "area-jobs" / "queue.json";
}

std::expected<void, Error> launch_controller_service(const LaunchRequest& request, LaunchContext& context) {
  if (request.controller_port < 1024) {
    return std::unexpected(Error("Controller port must be between 1024 and 65535."));
  }
  // Held until the function returns, health wait included. A second launch for the same port
  // therefore probes after the first has finished, and can adopt that controller instead of
  // starting another child on a port already taken.
  std::lock_guard launching(context.runtime.launch_mutex());
  const std::string base = fmt::format("http://127.0.0.1:{}", request.controller_port);
  // Adoption comes before the lookups and the proxy checks, so it needs no script or node, and a
  // proxy setting in the request is not even looked at.
  if (probe_service_health(base)) return adopt(request, context, base);

  auto script = find_runtime_program(service_script_candidates(context.environment, context.places),
                                     "Garvik controller service");
  if (!script) return std::unexpected(std::move(script.error()));
  const auto nodes = node_program_candidates(context.environment, context.places);
  auto node = find_runtime_program(nodes, "node");
  // Unlike the script, a missing node is not an error: the bare name is handed to the spawn
  // instead.
  const fs::path node_program = node ? *node : fs::path("node");

  auto queue_file = area_job_queue_file(context.environment);
  if (!queue_file) return std::unexpected(std::move(queue_file.error()));
  std::error_code made;
  // A folder that already exists is no error here, so later launches pass.
  fs::create_directories(queue_file->parent_path(), made);
  if (made) {
    return std::unexpected(Error(fmt::format("Could not create the area job checkpoint directory: {}",
                                             platform::fs::os_error_text(made.value()))));
  }

  std::optional<std::string> proxy_url;
  if (request.proxy_port) {
    if (*request.proxy_port == 0) return std::unexpected(Error("Proxy port must be between 1 and 65535."));
    auto reachable = preflight_proxy_port(*request.proxy_port, std::chrono::seconds(15));
    if (!reachable) {
      return std::unexpected(
          Error(fmt::format("Controller proxy preflight failed: {}", reachable.error().message())));
    }
    proxy_url = *reachable;
  }

  auto started = platform::process::ChildProcess::spawn(
      controller_command(node_program, *script, request.controller_port, request.pairing_code,
                         BackgroundController{.queue_file = *queue_file, .proxy_url = proxy_url}));
  if (!started) {
    return std::unexpected(
        Error(fmt::format("Could not start the Garvik controller service: {}", started.error().message())));
  }
  platform::process::Child child = std::move(*started).release();
  const pid_t pid = child.pid();
  // The child is copied into the record and not moved, because the failure path below still has to
  // kill and reap it.
  ManagedControllerProcess record{.command = shown_path(node_program) + " " + shown_path(*script),
                                  .started_at_millis = context.unix_millis(),
                                  .child = child};
  // An earlier recorded child is stopped first, whatever port it serves, and an adopted URL is
  // cleared, so the state describes the new controller alone. All this happens in one guarded
  // call.
  auto recorded = context.runtime.with([&](NodeRuntimeState& state) {
    stop_controller_process(state);
    state.controller_url.reset();
    state.controller = std::move(record);
  });
  if (!recorded) {
    // Nobody could ever stop a child the state does not hold.
    (void)child.kill();
    (void)child.wait();
    return std::unexpected(std::move(recorded.error()));
  }

  bool healthy = false;
  // With the defaults, 30 failed probes with 100 ms after each make about 3 seconds, plus the time
  // the probes take.
  for (int attempt = 0; attempt < context.health_attempts && !healthy; ++attempt) {
    healthy = probe_service_health(base);
    if (!healthy) std::this_thread::sleep_for(context.health_pause);
  }
  if (!healthy) {
    stop_own_controller(context.runtime, pid);
    return std::unexpected(Error("Garvik controller service did not become ready in time."));
  }
  // A failed connect is returned as an error, but the healthy child stays running and recorded, so
  // a later launch on this port can adopt it.
  if (request.pairing_code) {
    auto connected = connect_controller(base, *request.pairing_code);
    if (!connected) return std::unexpected(std::move(connected.error()));
  }
  return {};
}

}  // namespace garvik::service
