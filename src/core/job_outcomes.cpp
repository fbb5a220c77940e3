/*
 * Folds finished items into the job's shared state, one at a time. record_item_outcome reads the
 * total from status, updates rows, stages and errors under the outcomes lock, publishes copies and
 * counters under the status lock, and last lets persist_progress write a checkpoint.
 * finish_preflight_stage counts a whole batch found on disk, and rebuilds the stage list from the
 * rows instead of adding to it.
 */
#include "core/job_outcomes.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/job_stages.h"
#include "core/wall_clock.h"

namespace garvik::core {

namespace {

std::string joined_path(const std::string& dir, const std::string& relative) {
  return (std::filesystem::path(dir) / relative).string();
}

}  // namespace

void stamp_job_provider(ManifestRow& row, const JobConfig& config) {
  row.provider = config.provider;
  row.source_id = row.panoid;
  if (row.provider == "mapillary") row.zoom.clear();
}

void record_item_outcome(LiveJobStatus& status, JobOutcomes& outcomes, ManifestRow row, std::uint64_t bytes_written,
                         const JobContext* context) {
  if (context) stamp_job_provider(row, context->config);
  std::uint64_t total;
  {
    std::lock_guard lock(status.mutex);
    total = status.status.total;
  }

  std::vector<JobStageProgress> stages;
  std::vector<std::string> errors;
  {
    std::lock_guard lock(outcomes.mutex);
    // What enters the window depends on the error text, not on the status. After failures E1 to E9
    // the window holds E2 to E9.
    if (!row.error.empty()) {
      outcomes.error_window.push_back(fmt::format("{}: {}", row.panoid, row.error));
      while (outcomes.error_window.size() > error_window_size) outcomes.error_window.pop_front();
    }
    if (outcomes.rows.empty()) outcomes.rows.reserve(total);
    outcomes.rows.push_back(row);
    // The first list is built from no rows, although this row is already stored, because
    // attribute_row_to_stage counts it just below; building from outcomes.rows would count it
    // twice.
    if (outcomes.stage_progress.empty()) {
      outcomes.stage_progress = stage_progress_for_rows(total, RecordedRows{}, "preflight");
    }
    std::string current = row.status == "success" || row.status == "exists" ? "tiles" : row.stage;
    attribute_row_to_stage(outcomes.stage_progress, row);
    refresh_stage_states(outcomes.stage_progress, current);
    stages = outcomes.stage_progress;
    errors.assign(outcomes.error_window.begin(), outcomes.error_window.end());
  }

  std::uint64_t completed;
  {
    std::lock_guard lock(status.mutex);
    JobStatus& s = status.status;
    ++s.completed;
    // The counters are unsigned, so the comparison keeps a count above the total from wrapping:
    // total 10 and completed 11 give 0.
    s.queued = s.total > s.completed ? s.total - s.completed : 0;
    s.bytes_written += bytes_written;
    // A cancelled row raises only completed. Another unlisted status, such as "skipped", falls
    // through to failed.
    if (row.status == "success") {
      ++s.success;
    } else if (row.status == "exists") {
      ++s.exists;
    } else if (row.status == "no_metadata") {
      ++s.no_metadata;
    } else if (row.status == "no_streetview") {
      ++s.no_streetview;
    } else if (row.status != "cancelled") {
      ++s.failed;
    }
    if (row.status == "success" && !row.filename.empty()) {
      s.preview_image_path = joined_path(s.output_dir, row.filename);
      // A success without a saved depth map leaves the earlier depth map preview in place.
      if (row.depth_map_status == "saved" && !row.depth_map_path.empty()) {
        s.depth_map_preview_path = joined_path(s.output_dir, row.depth_map_path);
      }
    }
    // Sampled after the counters change, so that the rates take in this item.
    sample_throughput(status, unix_millis_now());
    s.stage_progress = std::move(stages);
    s.recent_errors = std::move(errors);
    completed = s.completed;
  }

  // Called with both locks released, since persist_progress takes each in turn and a std::mutex
  // must not be locked twice by one thread.
  if (context) persist_progress(*context, status, outcomes, completed, false);
}

void persist_progress(const JobContext& context, LiveJobStatus& status, JobOutcomes& outcomes, std::uint64_t completed,
                      bool force) {
  if (!should_persist_progress(context, completed, force)) return;
  const auto began = std::chrono::steady_clock::now();
  std::string state;
  std::string stage;
  {
    std::lock_guard lock(status.mutex);
    state = json::enum_name(status.status.state);
    stage = json::enum_name(status.status.stage);
  }
  // The text is made under the rows' lock, straight from them; the slow part, the write, goes on without it.
  std::string text;
  {
    std::lock_guard lock(outcomes.mutex);
    text = checkpoint_text(context, outcomes.rows, state, stage);
  }
  (void)write_checkpoint_text(context, text);
  // The time reported to the throttle covers waiting for the locks and building the text as well
  // as the write.
  context.persist_throttle.took(std::chrono::steady_clock::now() - began);
}

void finish_preflight_stage(LiveJobStatus& status, JobOutcomes& outcomes, std::vector<ManifestRow> rows) {
  {
    std::lock_guard lock(outcomes.mutex);
    for (const auto& row : rows) outcomes.rows.push_back(row);
  }
  // The lock is released by now, because the counting overload takes it again.
  finish_preflight_stage(status, outcomes, rows.size());
}

void finish_preflight_stage(LiveJobStatus& status, JobOutcomes& outcomes, std::uint64_t found) {
  if (found == 0) return;
  std::uint64_t total;
  {
    std::lock_guard lock(status.mutex);
    total = status.status.total;
  }
  std::vector<JobStageProgress> stages;
  {
    std::lock_guard lock(outcomes.mutex);
    outcomes.rows.reserve(total);
    // The rebuild reads the stored rows, so the found ones have to be in outcomes.rows beforehand.
    outcomes.stage_progress = stage_progress_for_rows(total, outcomes.rows, "preflight");
    stages = outcomes.stage_progress;
  }
  std::lock_guard lock(status.mutex);
  JobStatus& s = status.status;
  s.completed += found;
  s.exists += found;
  s.queued = s.total > s.completed ? s.total - s.completed : 0;
  s.stage_progress = std::move(stages);
}

}  // namespace garvik::core
