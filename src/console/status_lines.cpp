#include "console/status_lines.h"

#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "commands/area_checks.h"
#include "platform/text/utf8.h"
#include "protocol/run_states.h"

namespace garvik::console {

namespace {

using commands::json_member;
using commands::json_unsigned;

constexpr double megabytes_per_image = 0.53;

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = json_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  return json_unsigned(json_member(object, key));
}

std::uint64_t count_of(const json::Value& object, std::string_view key) {
  return unsigned_member(object, key).value_or(0);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Halves away from zero; not-a-number gives 0 and the 64-bit limits hold the rest.
std::uint64_t rounded_count(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  const double rounded = std::round(value);
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::uint64_t floored_count(double value) { return rounded_count(std::floor(value)); }

const json::Value& progress_of(const json::Value& job) {
  static const json::Value none = json::Value::object();
  const json::Value* progress = json_member(job, "progress");
  return progress != nullptr && progress->is_object() ? *progress : none;
}

}  // namespace

bool is_terminal_job_state(std::string_view state) {
  return protocol::is_finished_controller_job_state(state);
}

double completion_percent(std::uint64_t total, std::uint64_t completed, std::uint64_t failed) {
  if (total == 0) return 0.0;
  return std::min(100.0, (static_cast<double>(completed) + static_cast<double>(failed)) / static_cast<double>(total) *
                             100.0);
}

std::string area_job_status_line(const json::Value& job) {
  const json::Value& progress = progress_of(job);
  std::string line = fmt::format("area job state={}", text_member(job, "state").value_or("unknown"));
  if (auto stage = text_member(job, "stage"); stage && !stage->empty()) line += fmt::format(" stage={}", *stage);
  line += fmt::format(" checked={}", count_of(progress, "checkedLocations"));
  if (auto total = unsigned_member(progress, "totalLocations"); total && *total != 0) line += fmt::format("/{}", *total);
  line += fmt::format(" unique={} errors={}", count_of(progress, "uniquePanoIds"), count_of(progress, "errorCount"));
  if (auto elapsed = unsigned_member(progress, "elapsedMillis")) line += fmt::format(" elapsed={}s", *elapsed / 1000);
  if (const json::Value* rate = json_member(progress, "requestsPerSecond"); rate != nullptr && rate->is_number()) {
    line += fmt::format(" {:.1f} req/s", rate->get<double>());
  }
  if (auto concurrency = unsigned_member(progress, "concurrency")) line += fmt::format(" concurrency={}", *concurrency);
  if (auto message = text_member(job, "message"); message && !message->empty()) {
    line += fmt::format(" message={}", *message);
  }
  return line + "\n";
}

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
  const double dt = now > *estimator.last_sample
                        ? std::chrono::duration<double>(now - *estimator.last_sample).count()
                        : 0.0;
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
  if (seconds < 3600) return fmt::format("{} min", rounded_count(seconds / 60));
  if (seconds < 86400) return fmt::format("{:.1f} h", seconds / 3600);
  return fmt::format("{} d {} h", floored_count(seconds / 86400), rounded_count(std::fmod(seconds, 86400) / 3600));
}

std::string distributed_job_status_line(const json::Value& job, std::optional<double> images_per_second) {
  const json::Value& progress = progress_of(job);
  const std::uint64_t total = count_of(progress, "total");
  const std::uint64_t completed = count_of(progress, "completed");
  const std::uint64_t failed = count_of(progress, "failed");
  const std::uint64_t done = saturating_add(completed, failed);
  const double percent = completion_percent(total, completed, failed);
  std::string line = fmt::format("distributed job state={} total={} completed={} failed={} percent={:.1f}%",
                                 text_member(job, "state").value_or("unknown"), total, completed, failed, percent);
  if (images_per_second) {
    const double speed = *images_per_second;
    line += fmt::format(" speed={:.1f} img/s est_speed={:.1f} MB/s@{} MB/img", speed, speed * megabytes_per_image,
                        megabytes_per_image);
    if (total > done && speed > 0) line += " eta=" + format_eta(static_cast<double>(total - done) / speed);
  }
  if (const std::uint64_t remaining = saturating_add(count_of(progress, "queued"), count_of(progress, "leased"))) {
    line += fmt::format(" remaining={}", remaining);
  }
  if (const std::uint64_t cancelled = count_of(progress, "cancelled")) line += fmt::format(" cancelled={}", cancelled);
  if (const std::uint64_t skipped = count_of(progress, "skippedExisting")) {
    line += fmt::format(" skipped_existing={}", skipped);
  }
  const auto created = unsigned_member(job, "createdAtMillis");
  const auto server_time = unsigned_member(job, "serverTimeMillis");
  if (created && server_time) line += fmt::format(" elapsed={}s", saturating_sub(*server_time, *created) / 1000);
  return line + "\n";
}

std::string format_worker_current(const json::Value& worker) {
  const json::Value* current = json_member(worker, "current");
  if (current == nullptr || current->is_null()) return "idle";
  auto panoid = text_member(*current, "panoid");
  if (!panoid) return "idle";
  return fmt::format("{}/{}", text_member(*current, "jobId").value_or(""), *panoid);
}

std::string output_dir_label(std::string_view path) {
  path = platform::text::trim(path);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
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
