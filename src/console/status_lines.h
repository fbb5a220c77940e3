#pragma once
// The one-line renderings of controller jobs that the area and workers commands print, the speed estimate that
// `workers job poll` keeps between polls, and the small labels of the worker and job tables. Controller replies
// are read defensively: a member that is missing or of another kind counts as absent, an absent count as 0, and
// sums or differences of the controller's counters and times saturate instead of wrapping.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace garvik::console {

namespace json = platform::json;

// The states after which a job changes no more (the same four for area and distributed jobs).
bool is_terminal_job_state(std::string_view state);

// (completed + failed) / total as a percentage held at 100; 0 for an empty job.
double completion_percent(std::uint64_t total, std::uint64_t completed, std::uint64_t failed);

// "area job state=... checked=...", with a line end.
std::string area_job_status_line(const json::Value& job);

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
std::string distributed_job_status_line(const json::Value& job, std::optional<double> images_per_second);

// "jobId/panoid" of the task in hand, else "idle".
std::string format_worker_current(const json::Value& worker);

// The last two parts of a folder path ("Japan/Tokyo"), drive names dropped; "?" when nothing is left.
std::string output_dir_label(std::string_view path);

}  // namespace garvik::console
