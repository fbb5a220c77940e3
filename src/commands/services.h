#pragma once
// Services: what every command shares for the life of the process: the environment and clock they read, the
// download engine, the table of download jobs and the threads they run on, the verifications under way, the
// Mapillary metadata session's progress and flags, and the node runtime (controller service and integrated worker
// children). A program makes one and hands it to every command; tests make their own with a fixed environment.
//
// Each lock guards only its own field and is held only for short reads and updates. The job table lock is taken
// before a job's status lock, never the other way round. Members end in reverse order, so the job threads are
// stopped and awaited before anything they report into goes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/job_threads.h"
#include "core/engine.h"
#include "core/live_status.h"
#include "core/verification.h"
#include "core/wall_clock.h"
#include "platform/json/value.h"
#include "platform/process/environment.h"
#include "platform/sync/cancel_flag.h"
#include "platform/sync/thread_pool.h"
#include "service/lan_address.h"
#include "service/node_runtime.h"

namespace garvik::commands {

// One download job in the table: its live status under its own lock, and its cancel flag. The running job holds
// the same two, so the table entry may outlive or be outlived by the job. The start's token, when it sent one, is
// set at filing and never changes, so it is read under the table lock alone.
struct JobHandle {
  core::SharedJobStatus status;
  platform::sync::CancelFlag cancel_flag;
  std::optional<std::string> start_token = std::nullopt;
};

struct JobTable {
  std::mutex mutex;
  std::map<std::string, JobHandle> jobs;  // only grows: a filed job stays addressable until the process ends
};

inline platform::json::Value initial_metadata_progress() {
  return {{"completed", 0}, {"images", 0}, {"stage", "idle"}, {"total", 0}};
}

struct MetadataSession {
  std::mutex progress_mutex;
  platform::json::Value progress = initial_metadata_progress();
  std::atomic<bool> running = false;
  std::atomic<bool> cancel = false;
  // The running session's own flag, which its waits watch; cancel_metadata sets it beside `cancel`. A session
  // installs a fresh one before it clears `cancel`, so a cancel from then on reaches it.
  std::mutex session_cancel_mutex;
  platform::sync::CancelFlag session_cancel;
};

// The verifications under way, by the trimmed manifest path they check; the last one asked for a path is the one
// its progress shows. An entry goes when its verification ends.
struct VerificationTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<core::VerificationProgress>, std::less<>> running;
};

class Services {
 public:
  // `threads` sizes the pool for blocking work; throws std::system_error when the system has no thread to give.
  // The engine offers every provider this system has and reads its limits from `environment`.
  explicit Services(std::size_t threads,
                    const platform::process::Environment& environment = platform::process::process_environment());
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const platform::process::Environment& environment;
  // Wall-clock milliseconds since the Unix epoch, the time of every "...Millis" value.
  std::int64_t (*unix_millis)() = core::unix_millis_now;

  core::Engine engine;

  MetadataSession metadata;
  JobTable jobs;
  VerificationTable verifications;
  service::GuardedNodeRuntime node_runtime;
  // Where the LAN address lookup points its UDP socket (nothing is sent); a setting so tests stay on loopback.
  std::string lan_probe = std::string(service::default_route_probe);

  platform::sync::ThreadPool blocking;
  JobThreads job_threads;  // ends first: running jobs are stopped and awaited before the rest goes
};

}  // namespace garvik::commands
