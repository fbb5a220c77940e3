#include "core/job_outcomes.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/job_stages.h"
#include "core/wall_clock.h"

namespace garvik::core {

namespace {

bool is_failure_status(const std::string& status) {
  return status == "failed" || status == "no_metadata" || status == "no_streetview";
}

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
    if (is_failure_status(row.status)) outcomes.failed_ids.push_back(row.panoid);
    if (!row.error.empty()) {
      outcomes.error_window.push_back(fmt::format("{}: {}", row.panoid, row.error));
      while (outcomes.error_window.size() > error_window_size) outcomes.error_window.pop_front();
    }
    outcomes.rows.push_back(row);
    if (outcomes.stage_progress.empty()) outcomes.stage_progress = stage_progress_for_rows(total, {}, "preflight");
    std::string current = row.status == "success" || row.status == "exists" ? "tiles" : row.stage;
    attribute_row_to_stage(outcomes.stage_progress, row);
    refresh_stage_states(outcomes.stage_progress, current);
    stages = outcomes.stage_progress;
    errors.assign(outcomes.error_window.begin(), outcomes.error_window.end());
  }

  std::uint64_t completed;
  std::string state;
  {
    std::lock_guard lock(status.mutex);
    JobStatus& s = status.status;
    ++s.completed;
    s.queued = s.total > s.completed ? s.total - s.completed : 0;
    s.bytes_written += bytes_written;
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
      if (row.depth_map_status == "saved" && !row.depth_map_path.empty()) {
        s.depth_map_preview_path = joined_path(s.output_dir, row.depth_map_path);
      }
    }
    sample_throughput(status, unix_millis_now());
    s.stage_progress = std::move(stages);
    s.recent_errors = std::move(errors);
    completed = s.completed;
    state = json::enum_name(s.state);
  }

  if (context && should_persist_progress(*context, completed, false)) {
    std::vector<ManifestRow> rows;
    {
      std::lock_guard lock(outcomes.mutex);
      rows = outcomes.rows;
    }
    std::string stage;
    {
      std::lock_guard lock(status.mutex);
      stage = json::enum_name(status.status.stage);
    }
    (void)write_checkpoint(*context, rows, state, stage);
  }
}

void finish_preflight_stage(LiveJobStatus& status, JobOutcomes& outcomes, std::vector<ManifestRow> rows) {
  if (rows.empty()) return;
  std::uint64_t total;
  {
    std::lock_guard lock(status.mutex);
    total = status.status.total;
  }
  std::uint64_t found = rows.size();
  std::vector<JobStageProgress> stages;
  {
    std::lock_guard lock(outcomes.mutex);
    outcomes.rows.insert(outcomes.rows.end(), std::make_move_iterator(rows.begin()),
                         std::make_move_iterator(rows.end()));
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
