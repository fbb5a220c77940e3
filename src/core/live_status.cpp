/*
 * Keeps one job's status current while workers change it and readers ask for snapshots. The
 * setters each make a short change under the job's mutex; the rates are not kept up by them but
 * worked out when a snapshot is taken, from the running totals and two windows of earlier samples.
 * A snapshot therefore also writes to the shared state, and how often it is asked for decides how
 * finely the windows are filled.
 */
#include "core/live_status.h"

#include <algorithm>

#include "core/job_stages.h"
#include "core/wall_clock.h"

namespace garvik::core {

SharedJobStatus new_job_status(std::string_view job_id, std::uint64_t items, std::string_view output_dir,
                               std::int64_t now_millis) {
  auto live = std::make_shared<LiveJobStatus>();
  JobStatus& s = live->status;
  s.id = job_id;
  s.state = JobState::queued;
  s.stage = JobStage::preflight;
  s.stage_progress = initial_stage_progress(items);
  s.total = items;
  s.queued = items;
  s.started_at_millis = now_millis;
  s.output_dir = output_dir;
  // A zero sample at the start gives the first snapshot something to measure against.
  live->bytes_samples.push_back({now_millis, 0});
  live->image_samples.push_back({now_millis, 0});
  return live;
}

void set_job_state(LiveJobStatus& live, JobState state) {
  std::lock_guard lock(live.mutex);
  live.status.state = state;
}

void set_job_stage(LiveJobStatus& live, JobStage stage) {
  std::lock_guard lock(live.mutex);
  live.status.stage = stage;
  // Stage entries are matched by name, so tiles is passed on as "tiles". Doing it under the same
  // lock keeps a snapshot from showing the new stage with the old entries.
  apply_stage_change(live.status.stage_progress, json::enum_name(stage));
}

void push_recent_error(LiveJobStatus& live, std::string message) {
  std::lock_guard lock(live.mutex);
  live.status.recent_errors.push_back(std::move(message));
}

void mark_cancel_check(LiveJobStatus& live) {
  std::int64_t now = unix_millis_now();
  std::lock_guard lock(live.mutex);
  live.status.last_cancel_check_millis = now;
}

void begin_in_flight(LiveJobStatus& live) {
  std::lock_guard lock(live.mutex);
  ++live.status.in_flight_workers;
  live.status.last_cancel_check_millis = unix_millis_now();
}

void end_in_flight(LiveJobStatus& live) {
  std::lock_guard lock(live.mutex);
  // The counter is unsigned, so an end without its begin would otherwise wrap to a huge number.
  if (live.status.in_flight_workers > 0) --live.status.in_flight_workers;
  live.status.last_cancel_check_millis = unix_millis_now();
}

namespace {

// Adds the sample, then drops the front only while the one after it is also older than the window,
// so one sample at or beyond the edge stays as the base. With a 10 s window, samples at 0, 4 and
// 12 s and now at 15 s, 0 goes and 4 stays, giving a span of 11 s.
double windowed_rate(std::deque<RateSample>& samples, std::int64_t now, std::uint64_t value, std::int64_t window_ms,
                     double elapsed_seconds) {
  samples.push_back({now, value});
  while (samples.size() >= 2 && now - samples[1].millis > window_ms) samples.pop_front();
  double rate = static_cast<double>(value) / elapsed_seconds;
  if (samples.size() >= 2) {
    const RateSample& oldest = samples.front();
    const RateSample& newest = samples.back();
    double span = static_cast<double>(std::max<std::int64_t>(newest.millis - oldest.millis, 1)) / 1000.0;
    // A total that went down would wrap in the unsigned subtraction, and a span under half a
    // second would turn a small step into a wild rate; both keep the whole-run average.
    if (newest.value >= oldest.value && span >= 0.5) rate = static_cast<double>(newest.value - oldest.value) / span;
  }
  return rate;
}

}  // namespace

void sample_throughput(LiveJobStatus& live, std::int64_t now_millis) {
  JobStatus& s = live.status;
  // At least 1 ms, so a snapshot in the starting millisecond, or after the clock stepped back,
  // does not divide by zero or a negative time.
  double elapsed = static_cast<double>(std::max<std::int64_t>(now_millis - s.started_at_millis, 1)) / 1000.0;
  s.bytes_per_second = windowed_rate(live.bytes_samples, now_millis, s.bytes_written, 10'000, elapsed);
  // Images per minute are images downloaded: ids found on disk, without imagery or failed finish in a moment, and
  // counting them made a run that fetched nothing read as thousands a minute. A worker counts its rate the same way.
  s.images_per_minute = windowed_rate(live.image_samples, now_millis, s.success, 30'000, elapsed) * 60.0;
}

void job_throughput_rates(LiveJobStatus& live, std::int64_t now_millis) {
  // In the other states the last rates stay as they were, so a finished job does not see its speed
  // sink with each later snapshot.
  if (live.status.state == JobState::running || live.status.state == JobState::cancelling) {
    sample_throughput(live, now_millis);
  }
}

JobStatus refreshed_job_status(LiveJobStatus& live, std::int64_t now_millis) {
  std::lock_guard lock(live.mutex);
  job_throughput_rates(live, now_millis);
  return live.status;
}

// The lock is already released when the JSON is built, as that works on the returned copy; workers
// do not wait for it.
platform::json::Value job_snapshot(LiveJobStatus& live, std::int64_t now_millis) {
  return platform::json::to_value(refreshed_job_status(live, now_millis));
}

}  // namespace garvik::core
