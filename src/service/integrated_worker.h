#pragma once
// Integrated workers: garvik makes this machine a worker of a controller (local or remote) by starting
// `garvik-worker run --real` as its own child, after checking that the local download proxy accepts connections,
// that the controller accepts the pairing code and that the channel to it is fast enough to be worth it.
//
// The pairing code reaches the child only through its environment (GARVIK_WORKER_PAIRING_CODE): a command line is
// readable by every user of the machine. Values the user typed are passed as "--option=value", so one that starts
// with "-" is never read as an option of its own. A child that ends within its first moments is a failed start, not
// a running worker.
//
// The child's standard output and error go to a log file of its controller in the data folder (emptied at each
// start), not to the null device: a worker started from the page has no terminal, and its lines (no internet
// through the proxy, a refused code, a failed task) are the only account of why it takes no task.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/process/child.h"
#include "platform/process/child_process.h"
#include "platform/process/environment.h"
#include "protocol/node_runtime_records.h"
#include "service/local_controller.h"
#include "service/node_runtime.h"

namespace garvik::service {

// The size asked for in each channel probe sample.
inline constexpr std::uint64_t channel_probe_bytes = 8388608;
// At most this many integrated workers run at once, one per controller URL.
inline constexpr std::size_t max_integrated_workers = 16;

// GARVIK_WORKER_BIN, then garvik-worker beside the executable, then the single- and multi-configuration release
// and debug build folders under the working folder.
std::vector<std::filesystem::path> worker_program_candidates(const platform::process::Environment& environment,
                                                             const ProgramPlaces& places);

// The checked form of a start request: URL normalised, code validated, name trimmed, worker count clamped.
struct WorkerLaunch {
  std::string server_url;
  std::string pairing_code;
  std::string node_name;
  std::uint32_t workers = 1;
  std::uint16_t proxy_port = 0;
};

// Normalises and checks the request; fails with the pairing code's or "Node name must contain 1-80 characters.".
std::expected<WorkerLaunch, Error> check_worker_request(const protocol::StartWorkerNodeRequest& request);

// The child's command: real downloads through the proxy, with the pacing interval and task limit left at the
// worker's defaults (1000 ms, unlimited), and the code in the environment. Its output goes to `log` when given,
// else nowhere.
platform::process::Command worker_command(const std::filesystem::path& program, const WorkerLaunch& launch,
                                          const std::optional<std::filesystem::path>& log = std::nullopt);

// <data folder>/logs/worker-<controller host and port>.log, its folder made; none when there is no data folder or
// the folder cannot be made (the worker then starts without a log).
std::optional<std::filesystem::path> prepare_worker_log(const platform::process::Environment& environment,
                                                        const std::string& server_url);

// The command line as the front end shows it: values quoted, the code masked.
std::string worker_display_text(const std::filesystem::path& program, const WorkerLaunch& launch);

// GETs the channel probe twice and answers the better rate in bytes per second, or "Channel probe failed: {}",
// "Channel probe returned {}." or "Channel probe body could not be read: {}".
std::expected<std::uint64_t, Error> measure_channel(const std::string& server_url);

struct WorkerStartContext {
  const platform::process::Environment& environment;
  GuardedNodeRuntime& runtime;
  std::int64_t (*unix_millis)();
  ProgramPlaces places = current_program_places();
  // How long a new child is watched for an early end before it counts as started.
  std::chrono::milliseconds settle_time{500};
};

// Every step before the recording: the limit (reaping first), proxy preflight, connect, channel measurement,
// program lookup, start and the early-end watch. On success the child runs, and the caller records it (after
// stopping the older workers of its URL) or stops it.
struct StartedWorker {
  IntegratedWorkerProcess process;
  protocol::ChannelProbeResult channel;
};
std::expected<StartedWorker, Error> launch_integrated_worker(const WorkerLaunch& launch, WorkerStartContext& context);

}  // namespace garvik::service
