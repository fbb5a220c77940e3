#pragma once
// JobOutcomes: the rows a job has recorded, under a lock of its own, and record_item_outcome, the one place where
// an item's row becomes part of the job: counters, stage list, error window, preview paths, rates, and a progress
// checkpoint when the throttle allows. Lock order: outcomes and status are never held together; the throttle's
// lock is the innermost.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/checkpoint_file.h"
#include "core/job_status.h"
#include "core/live_status.h"
#include "core/manifest_row.h"
#include "core/recorded_rows.h"

namespace garvik::core {

struct JobOutcomes {
  mutable std::mutex mutex;
  RecordedRows rows;                             // guarded by mutex
  std::vector<JobStageProgress> stage_progress;  // guarded by mutex
  std::deque<std::string> error_window;          // guarded by mutex; at most 8, oldest first
};

inline constexpr std::size_t error_window_size = 8;

// What a job's rows say of their source: the job's provider, the panorama id as the source id, and no zoom for
// Mapillary images.
void stamp_job_provider(ManifestRow& row, const JobConfig& config);

// `context` may be null (no provider rewrite, no checkpoint).
void record_item_outcome(LiveJobStatus& status, JobOutcomes& outcomes, ManifestRow row, std::uint64_t bytes_written,
                         const JobContext* context);

// Records the rows of panoramas found on disk before any item starts.
void finish_preflight_stage(LiveJobStatus& status, JobOutcomes& outcomes, std::vector<ManifestRow> rows);
// The same once the caller has added the `found` rows to outcomes.rows itself, one at a time.
void finish_preflight_stage(LiveJobStatus& status, JobOutcomes& outcomes, std::uint64_t found);

// A progress checkpoint of the rows so far, when the throttle allows one.
void persist_progress(const JobContext& context, LiveJobStatus& status, JobOutcomes& outcomes, std::uint64_t completed,
                      bool force);

}  // namespace garvik::core
