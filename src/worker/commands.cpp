/*
 * Carries out the worker's subcommands. A run goes from checks of the options through the channel
 * measurement and registration to a WorkerShared that the lane threads hold together, and the
 * calling thread then supervises: LaneSet queues the end of each lane, and the loop replaces those
 * that failed. The stop flag in WorkerShared links Ctrl-C, the lanes, the proxy probe and the
 * restart delay. The supervisor leaves its loop once no lane is running and no report is waiting.
 */
#include "worker/commands.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/json/writer.h"
#include "platform/process/interrupt.h"
#include "platform/sync/clock.h"
#include "service/local_controller.h"
#include "worker/lan_client.h"
#include "worker/proxy_probe.h"
#include "worker/real_task.h"

namespace garvik::worker {

namespace {

constexpr std::uint32_t max_lanes = 128;
constexpr auto lane_restart_delay = std::chrono::seconds(2);

// How a lane thread ended, reported to the supervisor.
struct LaneEnd {
  std::uint32_t lane = 0;
  std::optional<std::string> failure;  // "lane failed: ..." or "lane crashed: ..."; none for a normal end
};

// Lane threads and the reports of their ends. The supervisor alone starts lanes and reads reports.
class LaneSet {
 public:
  // Joining waits for lanes still running, so they must have ended or been told to stop before the
  // set goes. Threads of replaced lanes also stay here, finished, until then.
  ~LaneSet() {
    for (auto& thread : threads_) thread.join();
  }

  // The lane counts as running before its thread exists, and report() needs the same lock, so
  // next_end() cannot see zero running lanes while a start is under way.
  void start(LaneContext context) {
    std::lock_guard lock(mutex_);
    ++running_;
    threads_.emplace_back([this, context = std::move(context)] { report(context.lane, run(context)); });
  }

  // The next lane to end, or none when no lane is left.
  std::optional<LaneEnd> next_end() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ended_.empty() || running_ == 0; });
    if (ended_.empty()) return std::nullopt;
    LaneEnd end = std::move(ended_.front());
    ended_.pop_front();
    return end;
  }

 private:
  // An exception that left the thread function would end the whole process, so it is turned into a
  // failure text and costs only this lane.
  static std::optional<std::string> run(const LaneContext& context) {
    try {
      auto ended = run_lane(context);
      if (ended) return std::nullopt;
      return fmt::format("lane failed: {}", ended.error().message());
    } catch (const std::exception& error) {
      std::string quoted;
      platform::json::append_quoted(quoted, error.what());
      return fmt::format("lane crashed: task lane-{} panicked with message {}", context.lane, quoted);
    } catch (...) {
      return fmt::format("lane crashed: task lane-{} panicked", context.lane);
    }
  }

  // The count and the queue change under one lock. Otherwise the supervisor could see no running
  // lane and an empty queue, and leave before it read this failure.
  void report(std::uint32_t lane, std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    --running_;
    ended_.push_back({lane, std::move(failure)});
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::deque<LaneEnd> ended_;
  std::size_t running_ = 0;
};

// 0 gives 1 lane, 8 gives 8 and 500 gives 128.
std::uint32_t lane_count_for(std::uint32_t workers) { return workers == 0 ? 1 : std::min(workers, max_lanes); }

}  // namespace

std::expected<void, Error> worker_register_command(const Register& options, Output& output) {
  auto client = build_lan_http_client();
  if (!client) return std::unexpected(std::move(client.error()).context("failed to build LAN worker HTTP client"));
  const auto channel = probe_channel(*client, options.server);
  auto registration =
      register_worker(*client, options.server, options.pairing_code, options.name, options.workers, channel);
  if (!registration) return std::unexpected(std::move(registration.error()));
  output.out(fmt::format("registered node={} protocol={} compatible={} channel={}", registration->node_id,
                         registration->compatibility.protocol_version,
                         registration->compatibility.compatible.value_or(false), format_channel_text(channel)));
  return {};
}

std::expected<void, Error> worker_run_command(const Run& options, Output& output, RealTaskRunner real_runner) {
  std::optional<std::string> proxy_url;
  if (options.proxy_port) {
    if (*options.proxy_port == 0) return std::unexpected(Error("proxy port must be between 1 and 65535"));
    proxy_url = fmt::format("http://127.0.0.1:{}", *options.proxy_port);
  }
  // Checked before the first request, so a worker that could not do its tasks never registers.
  if (options.real && !real_runner) {
    return std::unexpected(Error("real download tasks are not available in this build of garvik-worker"));
  }
  auto client = build_lan_http_client();
  if (!client) return std::unexpected(std::move(client.error()).context("failed to build LAN worker HTTP client"));
  // The bounded count is both announced and started, so the controller is not told of slots that
  // have no lane.
  const std::uint32_t lanes = lane_count_for(options.workers);
  const auto channel = probe_channel(*client, options.server);
  auto registration = register_worker(*client, options.server, options.pairing_code, options.name, lanes, channel);
  if (!registration) return std::unexpected(std::move(registration.error()));

  auto shared = std::make_shared<WorkerShared>(std::move(*client));
  shared->server = options.server;
  shared->registration = std::move(*registration);
  shared->interval_ms = options.interval_ms;
  shared->max_tasks = options.max_tasks;
  shared->real = options.real;
  shared->temp_dir = options.temp_dir;
  shared->proxy_url = proxy_url;
  shared->lane_count = lanes;
  shared->output = &output;
  shared->run_real_task = std::move(real_runner);

  // The first Ctrl-C lets the lanes wind down; a second one ends the program at once.
  const platform::sync::CancelFlag stop = shared->stop;
  auto interrupts = platform::process::InterruptWatcher::start([stop] {
    if (stop.is_set()) std::_Exit(130);
    stop.set();
  });

  output.out(fmt::format("worker {} connected with {} concurrent task slot(s), channel {}",
                         shared->registration.node_id, lanes, format_channel_text(channel)));
  if (!options.real) {
    output.err("garvik-worker runs mock tasks without --real: they fetch nothing and the controller records them as failed");
  }
  if (options.real) sweep_stale_task_folders(options.temp_dir, output);
  std::optional<ProxyProbe> probe;
  if (proxy_url) probe.emplace(*proxy_url, shared->proxy_gate, shared->stop, output);

  // Declared after the probe and the interrupt watcher, so the lanes are joined while both still
  // exist.
  LaneSet set;
  std::uint32_t lane_counter = 0;
  for (std::uint32_t i = 0; i < lanes; ++i) set.start(LaneContext{++lane_counter, shared});
  while (auto end = set.next_end()) {
    // Once stopping, the loop still runs to collect the ends of the remaining lanes, but starts
    // none.
    if (shared->stop.is_set() || !end->failure) continue;
    output.err(fmt::format("worker {}; restarting that lane (worker stays connected)", *end->failure));
    // Ends are handled one at a time, so three lanes failing together come back after about 2, 4
    // and 6 s.
    if (!platform::sync::sleep_or_cancel(lane_restart_delay, shared->stop)) continue;
    set.start(LaneContext{++lane_counter, shared});
  }
  return {};
}

std::expected<void, Error> dispatch_worker_command(std::span<const std::string> argv, Output& output) {
  auto cli = parse_worker_cli(argv);
  // Does not return; the code below relies on cli holding a record.
  if (!cli) platform::cli::exit_with(cli.error());
  if (const auto* controller = std::get_if<Controller>(&*cli)) {
    return service::run_controller_in_foreground(
        {controller->port, controller->pairing_code, controller->node, controller->service_script},
        [&output](const std::string& line) { output.out(line); });
  }
  if (const auto* reg = std::get_if<Register>(&*cli)) return worker_register_command(*reg, output);
  // Only Run is left here. A fourth record type without its own branch above would make std::get
  // throw.
  const Run& run = std::get<Run>(*cli);
  RealTaskRunner real_runner;
  if (run.real) real_runner = real_task_runner(make_task_engine());
  return worker_run_command(run, output, std::move(real_runner));
}

}  // namespace garvik::worker
