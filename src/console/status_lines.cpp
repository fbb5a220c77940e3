/*
 * Renders controller jobs, workers and folder paths as short texts, and keeps the running speed
 * estimate behind the img/s figure. The line builders first replace absent members by zeros or
 * leave the part out, then append the parts in a fixed order. Counter arithmetic goes through the
 * saturating helpers, and the eta through the rounding ones. The one state kept between calls is
 * the caller's ThroughputEstimator, which must be passed in again for each sample of the same job.
 */
#include "console/status_lines.h"

#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "platform/text/utf8.h"
#include "protocol/run_states.h"

namespace garvik::console {

namespace {

// Turns images per second into est_speed and is printed beside it, so that figure is derived and
// not measured: 10 img/s shows as 5.3 MB/s.
constexpr double megabytes_per_image = 0.53;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand. The maximum plus 5
  // wraps to 4, which is below a, so the maximum is returned.
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Halves away from zero; not-a-number gives 0 and the 64-bit limits hold the rest.
std::uint64_t rounded_count(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  const double rounded = std::round(value);
  // The literal is 2 to the 64th, which a double holds exactly. Converting a value that large to
  // the integer type would be undefined, so it is caught before the cast.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::uint64_t floored_count(double value) { return rounded_count(std::floor(value)); }

}  // namespace

bool is_terminal_job_state(std::string_view state) {
  return protocol::is_finished_controller_job_state(state);
}

double completion_percent(std::uint64_t total, std::uint64_t completed, std::uint64_t failed) {
  if (total == 0) return 0.0;
  // The counts are added as doubles, so the sum cannot wrap. With 7 completed and 5 failed of 10
  // the ratio is 120, held at 100.
  return std::min(100.0, (static_cast<double>(completed) + static_cast<double>(failed)) / static_cast<double>(total) *
                             100.0);
}

std::string area_job_status_line(const protocol::AreaMetadataJob& job) {
  // An absent progress becomes an empty one, so each count below needs only its own default.
  const protocol::AreaMetadataJobProgress progress = job.progress.value_or(protocol::AreaMetadataJobProgress{});
  std::string line = fmt::format("area job state={}", job.state);
  if (job.stage && !job.stage->empty()) line += fmt::format(" stage={}", *job.stage);
  line += fmt::format(" checked={}", progress.checked_locations.value_or(0));
  // A total that is not 0 after value_or is certainly present, which makes the dereference valid.
  if (progress.total_locations.value_or(0) != 0) line += fmt::format("/{}", *progress.total_locations);
  line += fmt::format(" unique={} errors={}", progress.unique_pano_ids.value_or(0), progress.error_count.value_or(0));
  if (progress.elapsed_millis) line += fmt::format(" elapsed={}s", *progress.elapsed_millis / 1000);
  if (progress.requests_per_second) line += fmt::format(" {:.1f} req/s", *progress.requests_per_second);
  if (progress.concurrency) line += fmt::format(" concurrency={}", *progress.concurrency);
  if (job.message && !job.message->empty()) line += fmt::format(" message={}", *job.message);
  return line + "\n";
}

// The first call only sets the baseline and returns nothing. Each accepted later call adds one
// rate, and the oldest drops out once there are more than five.
std::optional<double> update_throughput_estimate(ThroughputEstimator& estimator,
                                                 std::chrono::steady_clock::time_point now, std::uint64_t completed) {
  const auto mean = [&]() -> std::optional<double> {
    if (estimator.rates.empty()) return std::nullopt;
    return std::accumulate(estimator.rates.begin(), estimator.rates.end(), 0.0) /
           static_cast<double>(estimator.rates.size());
  };
  if (!estimator.last_sample) {
    estimator.last_sample = now;
    estimator.last_completed = completed;
    return std::nullopt;
  }
  // A time at or before the last sample counts as 0 s, which sends it into the too-close branch
  // below.
  const double dt = now > *estimator.last_sample
                        ? std::chrono::duration<double>(now - *estimator.last_sample).count()
                        : 0.0;
  // Returning before the sample is stored keeps the old baseline, so the images of this short
  // interval are counted in the next accepted one. It also keeps dt away from zero in the
  // division.
  if (dt < 0.25) return mean();
  const std::uint64_t delta = saturating_sub(completed, estimator.last_completed);
  estimator.last_sample = now;
  estimator.last_completed = completed;
  estimator.rates.push_back(static_cast<double>(delta) / dt);
  while (estimator.rates.size() > 5) estimator.rates.pop_front();
  return mean();
}

std::string format_eta(double seconds) {
  if (std::isinf(seconds) || seconds == 0) return "-";
  // Minutes are rounded, so less than 30 s left reads "0 min" and 3599 s reads "60 min".
  if (seconds < 3600) return fmt::format("{} min", rounded_count(seconds / 60));
  if (seconds < 86400) return fmt::format("{:.1f} h", seconds / 3600);
  // Days are floored because the remainder is shown as hours. Rounding them too would count the
  // later half of a day twice.
  return fmt::format("{} d {} h", floored_count(seconds / 86400), rounded_count(std::fmod(seconds, 86400) / 3600));
}

std::string distributed_job_status_line(const protocol::DistributedJob& job, std::optional<double> images_per_second) {
  const protocol::ControllerJobProgress progress = job.progress.value_or(protocol::ControllerJobProgress{});
  const std::uint64_t total = progress.total.value_or(0);
  const std::uint64_t completed = progress.completed.value_or(0);
  const std::uint64_t failed = progress.failed.value_or(0);
  const std::uint64_t done = saturating_add(completed, failed);
  const double percent = completion_percent(total, completed, failed);
  std::string line = fmt::format("distributed job state={} total={} completed={} failed={} percent={:.1f}%",
                                 job.state, total, completed, failed, percent);
  if (images_per_second) {
    const double speed = *images_per_second;
    line += fmt::format(" speed={:.1f} img/s est_speed={:.1f} MB/s@{} MB/img", speed, speed * megabytes_per_image,
                        megabytes_per_image);
    // The first test keeps the unsigned subtraction from wrapping, the second keeps the division
    // from a zero speed.
    if (total > done && speed > 0) line += " eta=" + format_eta(static_cast<double>(total - done) / speed);
  }
  if (const std::uint64_t remaining = saturating_add(progress.queued.value_or(0), progress.leased.value_or(0))) {
    line += fmt::format(" remaining={}", remaining);
  }
  if (const std::uint64_t cancelled = progress.cancelled.value_or(0)) line += fmt::format(" cancelled={}", cancelled);
  if (const std::uint64_t skipped = progress.skipped_existing.value_or(0)) {
    line += fmt::format(" skipped_existing={}", skipped);
  }
  if (job.created_at_millis && job.server_time_millis) {
    line += fmt::format(" elapsed={}s", saturating_sub(*job.server_time_millis, *job.created_at_millis) / 1000);
  }
  return line + "\n";
}

std::string format_worker_current(const protocol::DistributedWorker& worker) {
  // The panoid decides whether a worker is busy; a missing job id merely leaves the part before
  // the slash empty.
  if (!worker.current || !worker.current->panoid) return "idle";
  return fmt::format("{}/{}", worker.current->job_id.value_or(""), *worker.current->panoid);
}

std::string output_dir_label(std::string_view path) {
  path = platform::text::trim(path);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound includes path.size(), so a path ending in a separator yields one last empty part,
  // which is dropped below. After that start is past the end and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    const bool drive = part.size() == 2 && part[1] == ':' &&
                       ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
    if (!part.empty() && !drive) parts.push_back(part);
    start = end + 1;
  }
  if (parts.size() >= 2) return fmt::format("{}/{}", parts[parts.size() - 2], parts.back());
  if (parts.size() == 1) return std::string(parts.front());
  return "?";
}

}  // namespace garvik::console
