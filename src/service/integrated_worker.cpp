/*
 * Turns a start request into a running worker child or into one error text. check_worker_request
 * produces the WorkerLaunch that the later steps rely on. launch_integrated_worker makes its local
 * and remote checks before it spawns anything, so a failure up to there leaves no child behind.
 * After the spawn it watches the child for a short time and, if it ends, builds the error from its
 * wait status and its log. The shared runtime state is touched only for the limit check; recording
 * the worker is left to the caller.
 */
#include "service/integrated_worker.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ranges>
#include <thread>

#include <fmt/format.h>

#include "platform/text/utf8.h"
#include "service/app_data_dir.h"
#include "service/controller_connect.h"
#include "service/service_client.h"
#include "service/service_url.h"

namespace garvik::service {

namespace fs = std::filesystem;

namespace {

// Upper end of the clamp in check_worker_request: a request for 500 slots starts with 128, one for
// 0 with 1.
constexpr std::uint32_t max_worker_slots = 128;
// Counted in code points, not bytes, so 80 Chinese characters (240 bytes of UTF-8) still fit. The
// error text in check_worker_request spells the number out and must change with it.
constexpr std::size_t max_node_name_characters = 80;
constexpr auto proxy_preflight_timeout = std::chrono::seconds(15);
constexpr auto settle_poll = std::chrono::milliseconds(10);

// For messages and records only: a path may hold bytes that are not UTF-8, and the converted text
// may then no longer name the file.
std::string shown_path(const fs::path& path) { return platform::text::to_valid_utf8(path.native()); }

// Polls the new child for `limit`; answers how it ended when it ended within that time.
std::optional<std::string> early_end(platform::process::Child& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A failed try_wait is treated like a child that still runs, and is tried again until the
    // deadline.
    auto ended = child.try_wait();
    if (ended && *ended) {
      auto status = child.wait();  // already collected: answers the kept status at once
      return status ? platform::process::describe_wait_status(*status) : "it ended";
    }
    // Tested after the poll, so the child is looked at once even when the limit is zero.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(settle_poll);
  }
}

// What the child said last, as the reason it ended: its final "Error: ..." report with the causes below it, on one
// line, or else its last line; none when it wrote nothing.
std::optional<std::string> last_words(const fs::path& log) {
  constexpr std::streamoff tail_bytes = 2048;
  std::ifstream in(log, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return std::nullopt;
  // Reads at most the last 2048 bytes: a log of 5000 bytes from offset 2952, one of 300 bytes from
  // 0. The cut can fall inside a line or a character, so the first line may be partial.
  in.seekg(std::max<std::streamoff>(0, size - tail_bytes));
  const std::string tail = platform::text::to_valid_utf8(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  // These views point into tail, which must stay alive and unchanged while they are used.
  std::vector<std::string_view> lines;
  for (std::string_view line : std::views::split(std::string_view(tail), '\n') |
                                   std::views::transform([](auto part) { return std::string_view(part); })) {
    line = platform::text::trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return std::nullopt;
  // Searched from the back, so the last report wins when the tail holds several.
  const auto report = std::ranges::find_if(lines.rbegin(), lines.rend(),
                                           [](std::string_view line) { return line.starts_with("Error: "); });
  std::string words;
  // The base of a reverse iterator lies one past the element it stands for, hence std::prev. The
  // lines "a", "Error: b", "c" give "Error: b c"; the lines "a", "b" hold no report and give just
  // "b".
  for (auto at = report == lines.rend() ? lines.end() - 1 : std::prev(report.base()); at != lines.end(); ++at) {
    if (!words.empty()) words += ' ';
    words += *at;
  }
  return words;
}

std::string log_name_for(std::string_view server_url) {
  std::string_view rest = server_url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  std::string name = "worker-";
  for (char c : rest.substr(0, 120)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    if (plain) {
      name += c;
    } else if (name.back() != '-') {
      name += '-';
    }
  }
  while (name.back() == '-' || name.back() == '.') name.pop_back();
  return name + ".log";
}

// Ended workers are reaped first so that they take up no place. A worker with the same URL is
// going to be replaced, so with 16 running a start for one of their URLs still passes, while a new
// URL is refused.
std::expected<void, Error> check_worker_limit(GuardedNodeRuntime& runtime, const std::string& server_url) {
  auto room = runtime.with([&](NodeRuntimeState& state) {
    reap_node_processes(state);
    const bool replaces = std::ranges::any_of(state.workers, [&](const IntegratedWorkerProcess& worker) {
      return worker.server_url == server_url;
    });
    return replaces || state.workers.size() < max_integrated_workers;
  });
  // Two separate outcomes: an error here means the runtime state could not be used, a false value
  // below means there is no room.
  if (!room) return std::unexpected(std::move(room.error()));
  if (!*room) {
    return std::unexpected(
        Error(fmt::format("At most {} Worker connections can run at the same time.", max_integrated_workers)));
  }
  return {};
}

}  // namespace

// The order is the order of preference, and no candidate is tested for existence here.
std::vector<fs::path> worker_program_candidates(const platform::process::Environment& environment,
                                                const ProgramPlaces& places) {
  std::vector<fs::path> candidates;
  // A value that is not valid UTF-8 is passed over as if the variable were not set.
  if (auto named = environment.get("GARVIK_WORKER_BIN"); named && platform::text::is_valid_utf8(*named)) {
    candidates.emplace_back(*named);
  }
  const fs::path program = "garvik-worker";
  if (places.executable_dir) candidates.push_back(*places.executable_dir / program);
  if (const auto& w = places.working_dir) {
    candidates.push_back(*w / "build" / program);
    candidates.push_back(*w / "build-debug" / program);
    candidates.push_back(*w / "build" / "Release" / program);
    candidates.push_back(*w / "build" / "Debug" / program);
  }
  return candidates;
}

// The code is checked before the name, so a request with both wrong reports the code.
std::expected<WorkerLaunch, Error> check_worker_request(const protocol::StartWorkerNodeRequest& request) {
  WorkerLaunch launch;
  launch.server_url = normalize_service_url(request.server_url);
  auto code = validate_pairing_code(request.pairing_code);
  if (!code) return std::unexpected(std::move(code.error()));
  launch.pairing_code = std::move(*code);
  launch.node_name = std::string(platform::text::trim(request.node_name));
  // Counted after trimming, so a name made only of spaces counts 0 and is refused.
  const std::size_t characters = platform::text::code_point_count(launch.node_name);
  if (characters < 1 || characters > max_node_name_characters) {
    return std::unexpected(Error("Node name must contain 1-80 characters."));
  }
  launch.workers = std::clamp<std::uint32_t>(request.workers, 1, max_worker_slots);
  launch.proxy_port = request.proxy_port;
  return launch;
}

std::optional<fs::path> prepare_worker_log(const platform::process::Environment& environment,
                                           const std::string& server_url) {
  auto data = app_data_dir(environment);
  if (!data) return std::nullopt;
  const fs::path folder = *data / "logs";
  // The error_code overloads report a failure without throwing. A missing log must not stop the
  // start, so each failure here ends in an empty answer.
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder, error)) return std::nullopt;
  return folder / log_name_for(server_url);
}

platform::process::Command worker_command(const fs::path& program, const WorkerLaunch& launch,
                                          const std::optional<fs::path>& log) {
  platform::process::Command command;
  command.program = program.native();
  command.args = {"run",
                  "--server=" + launch.server_url,
                  "--name=" + launch.node_name,
                  "--workers",
                  std::to_string(launch.workers),
                  "--real",
                  "--proxy-port",
                  std::to_string(launch.proxy_port)};
  command.env = {{std::string(pairing_code_variable), launch.pairing_code}};
  // Input stays at the null device in both cases. With a log, both outputs go to the same file,
  // which is where last_words looks for the reason of an early end.
  command.stdin_mode = command.stdout_mode = command.stderr_mode = platform::process::Stdio::null;
  if (log) {
    command.stdout_mode = command.stderr_mode = platform::process::Stdio::file;
    command.output_file = *log;
  }
  // A Ctrl-C in garvik's terminal must not end a worker that is meant to outlive garvik.
  command.new_session = true;
  return command;
}

// Only for showing; worker_command builds what is really run, so an option changed there has to be
// changed here as well.
std::string worker_display_text(const fs::path& program, const WorkerLaunch& launch) {
  return fmt::format("{} run --server \"{}\" --pairing-code \"{}\" --name \"{}\" --workers {} --real --proxy-port {}",
                     shown_path(program), launch.server_url, protocol::pairing_code_mask, launch.node_name,
                     launch.workers, launch.proxy_port);
}

std::expected<std::uint64_t, Error> measure_channel(const std::string& server_url) {
  constexpr FailureTexts texts{"Channel probe failed: {}", "Channel probe returned {}.",
                               "Channel probe body could not be read: {}"};
  auto controller = ControllerClient::over(probe_http_client(), server_url);
  if (!controller) return std::unexpected(std::move(controller.error()));
  std::uint64_t best = 0;
  // Both samples must succeed: one failure ends the measurement even if the other gave a rate. The
  // clock starts before the request, so the time to the first byte lowers the rate.
  for (int sample = 0; sample < 2; ++sample) {
    const auto started = std::chrono::steady_clock::now();
    auto received = controller->channel_probe(
        {.bytes = channel_probe_bytes, .sample = sample, .max_body_bytes = std::nullopt, .total_timeout = std::nullopt},
        texts);
    if (!received) return std::unexpected(std::move(received.error()));
    // 8388608 bytes in 0.5 s give 16777216 bytes a second. The floor of 0.001 s keeps a very short
    // time from dividing by zero or giving an absurd rate.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    // The body is capped by the client far below where the rate could overflow.
    const auto rate = static_cast<std::uint64_t>(static_cast<double>(*received) / std::max(elapsed.count(), 0.001));
    best = std::max(best, rate);
  }
  return best;
}

std::expected<StartedWorker, Error> launch_integrated_worker(const WorkerLaunch& launch,
                                                             WorkerStartContext& context) {
  // The limit comes first because it needs no network. This answer is only a snapshot, as the
  // guard is not held during the steps that follow.
  if (auto room = check_worker_limit(context.runtime, launch.server_url); !room) {
    return std::unexpected(std::move(room.error()));
  }
  if (auto proxy = preflight_proxy_port(launch.proxy_port, proxy_preflight_timeout); !proxy) {
    return std::unexpected(Error(fmt::format("Worker proxy preflight failed: {}", proxy.error().message())));
  }
  // The code has to be accepted before the channel is measured, which asks for 8 MiB twice.
  auto connection = connect_controller(launch.server_url, launch.pairing_code);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto rate = measure_channel(launch.server_url);
  if (!rate) return std::unexpected(std::move(rate.error()));
  auto program = find_runtime_program(worker_program_candidates(context.environment, context.places),
                                      "Garvik Worker runtime");
  if (!program) return std::unexpected(std::move(program.error()));

  const auto log = prepare_worker_log(context.environment, launch.server_url);
  auto spawned = platform::process::ChildProcess::spawn(worker_command(*program, launch, log));
  if (!spawned) {
    return std::unexpected(
        Error(fmt::format("Could not start the integrated Worker: {}", spawned.error().message())));
  }
  // The plain child is taken out of its owning object, so from here on each return must either
  // have seen it end or hand it to the caller.
  platform::process::Child child = std::move(*spawned).release();
  // A worker that refuses its options or its controller ends at once; that is a failed start, not a running node.
  if (auto ended = early_end(child, context.settle_time)) {
    std::string text = fmt::format("Could not start the integrated Worker: it ended at once ({})", *ended);
    // Without a log, or with an empty one, the text stops at the wait status.
    if (auto said = log ? last_words(*log) : std::nullopt) text += fmt::format(": {}", *said);
    return std::unexpected(Error(std::move(text)));
  }

  // Reached only when the connect and both samples succeeded, hence the fixed ok. Megabits are
  // counted in millions: 12500000 bytes a second are 100 megabits.
  StartedWorker started{
      .process = {.command = worker_display_text(*program, launch),
                  .server_url = launch.server_url,
                  .node_name = launch.node_name,
                  .started_at_millis = context.unix_millis(),
                  .child = child,
                  .log_path = log ? std::optional<std::string>(shown_path(*log)) : std::nullopt},
      .channel = {.ok = true,
                  .controller_name = connection->name,
                  .protocol_version = connection->protocol_version,
                  .latency_ms = connection->latency_ms,
                  .bytes_per_second = *rate,
                  .megabits_per_second = static_cast<double>(*rate) * 8 / 1'000'000,
                  .probe_bytes = channel_probe_bytes}};
  return started;
}

}  // namespace garvik::service
