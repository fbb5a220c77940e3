#pragma once
// LiveJobStatus: the shared, locked JobStatus of one running job with its two rate windows, and the short
// updates the engine applies to it. Every operation takes the lock once, updates and releases it; none waits on
// anything else while holding it. Lock order: a job's status and its outcomes are never held together.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/job_status.h"
#include "platform/json/value.h"

namespace garvik::core {

struct RateSample {
  std::int64_t millis = 0;
  std::uint64_t value = 0;
};

struct LiveJobStatus {
  mutable std::mutex mutex;
  JobStatus status;                     // guarded by mutex
  std::deque<RateSample> bytes_samples;  // guarded by mutex
  std::deque<RateSample> image_samples;  // guarded by mutex
};

using SharedJobStatus = std::shared_ptr<LiveJobStatus>;

// "queued", stage "preflight", the initial stage list, total = queued = items, rates 0.
SharedJobStatus new_job_status(std::string_view job_id, std::uint64_t items, std::string_view output_dir,
                               std::int64_t now_millis);

void set_job_state(LiveJobStatus& live, JobState state);
// Sets the stage and recomputes the entries' states by the stage-change rule.
void set_job_stage(LiveJobStatus& live, JobStage stage);
void push_recent_error(LiveJobStatus& live, std::string message);
void mark_cancel_check(LiveJobStatus& live);
void begin_in_flight(LiveJobStatus& live);
void end_in_flight(LiveJobStatus& live);

// Rates over the last 10 s (bytes) and 30 s (images), falling back to the whole-run average. Caller holds the lock.
void sample_throughput(LiveJobStatus& live, std::int64_t now_millis);
// Samples only while the job is running or cancelling. Caller holds the lock.
void job_throughput_rates(LiveJobStatus& live, std::int64_t now_millis);

// The reply of get_job_snapshot: refreshes the rates, then a copy of the record.
JobStatus refreshed_job_status(LiveJobStatus& live, std::int64_t now_millis);
// The same as a JSON value.
platform::json::Value job_snapshot(LiveJobStatus& live, std::int64_t now_millis);

}  // namespace garvik::core
