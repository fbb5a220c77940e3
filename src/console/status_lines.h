#pragma once
// The one-line renderings of controller jobs that the area and workers commands print, the speed estimate that
// `workers job poll` keeps between polls, and the small labels of the worker and job tables. They take the replies'
// views, in which a member that was missing or of another kind is absent; an absent count shows as 0, a job without
// a state is in state "unknown", and sums or differences of the controller's counters and times saturate instead of
// wrapping.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/controller_views.h"

namespace garvik::console {

// The states after which a job changes no more (the same four for area and distributed jobs).
bool is_terminal_job_state(std::string_view state);


// (completed + failed) / total as a percentage held at 100; 0 for an empty job.
double completion_percent(std::uint64_t total, std::uint64_t completed, std::uint64_t failed);

// "area job state=... checked=...", with a line end.
std::string area_job_status_line(const protocol::AreaMetadataJob& job);

// A moving average of completion rates, images per second, over the last five samples at least 0.25 s apart.
struct ThroughputEstimator {
  std::deque<double> rates;
  std::optional<std::chrono::steady_clock::time_point> last_sample;
  std::uint64_t last_completed = 0;
};

std::optional<double> update_throughput_estimate(ThroughputEstimator& estimator,
                                                 std::chrono::steady_clock::time_point now, std::uint64_t completed);

// The time left: "-", "{} min", "{:.1} h" or "{} d {} h".
std::string format_eta(double seconds);

// "distributed job state=... percent=...%", speed and eta only with a speed, with a line end.
std::string distributed_job_status_line(const protocol::DistributedJob& job, std::optional<double> images_per_second);

// "jobId/panoid" of the task in hand, else "idle".
std::string format_worker_current(const protocol::DistributedWorker& worker);

// The last two parts of a folder path ("Japan/Tokyo"), drive names dropped; "?" when nothing is left.
std::string output_dir_label(std::string_view path);

}  // namespace garvik::console
