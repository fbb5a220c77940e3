#pragma once
// WebAppState: what every request thread of the web launcher shares for the life of the process: the Mapillary
// metadata session's progress and flags, the table of download jobs and the node runtime (controller service and
// integrated worker children). Each lock guards only its own field and is held only for short reads and updates.
// The job table lock is taken before a job's status lock, never the other way round.
//
// Runtime: the fixed pool of threads for blocking work of the commands, and the threads of the download jobs.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/live_status.h"
#include "platform/json/value.h"
#include "platform/sync/cancel_flag.h"
#include "platform/sync/thread_pool.h"
#include "service/lan_address.h"
#include "service/node_runtime.h"
#include "web_launcher/job_threads.h"

namespace garvik::web_launcher {

// One download job in the table: its live status under its own lock, and its cancel flag. The running job holds
// the same two, so the table entry may outlive or be outlived by the job.
struct JobHandle {
  core::SharedJobStatus status;
  platform::sync::CancelFlag cancel_flag;
};

inline platform::json::Value initial_metadata_progress() {
  return {{"completed", 0}, {"images", 0}, {"stage", "idle"}, {"total", 0}};
}

struct WebAppState {
  std::mutex metadata_progress_mutex;
  platform::json::Value metadata_progress_state = initial_metadata_progress();
  std::atomic<bool> metadata_running = false;
  std::atomic<bool> metadata_cancel = false;

  std::mutex jobs_mutex;
  std::map<std::string, JobHandle> jobs;  // only grows: a filed job stays addressable until the process ends

  service::GuardedNodeRuntime node_runtime;

  // Where the LAN address lookup points its UDP socket (nothing is sent); a setting so tests stay on loopback.
  std::string lan_probe = std::string(service::default_route_probe);
};

struct Runtime {
  explicit Runtime(std::size_t threads) : blocking(threads) {}
  platform::sync::ThreadPool blocking;
  JobThreads jobs;  // ends first: running jobs are stopped and awaited before the pool goes
};

}  // namespace garvik::web_launcher
