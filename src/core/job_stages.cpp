/*
 * Keeps the per-stage counts and state words of a job. A list starts in initial_stage_progress,
 * attribute_mark_to_stage adds outcomes to its counts, and apply_stage_change or
 * refresh_stage_states derives the states from them. Counting leaves the states untouched, so one
 * of those two must follow it, as in stage_progress_for_rows.
 */
#include "core/job_stages.h"

#include <algorithm>

namespace garvik::core {

namespace {

// The pointer leads into the vector and is valid only until the list is resized; an unknown key
// gives null.
JobStageProgress* find_stage(std::vector<JobStageProgress>& stages, std::string_view key) {
  for (auto& stage : stages) {
    if (stage.key == key) return &stage;
  }
  return nullptr;
}

// A count that has reached its total stays there, and a key not in the list is ignored.
void bump(std::vector<JobStageProgress>& stages, std::string_view key, std::uint64_t JobStageProgress::*count) {
  if (auto* stage = find_stage(stages, key)) stage->*count = std::min(stage->total, stage->*count + 1);
}

}  // namespace

std::vector<JobStageProgress> initial_stage_progress(std::uint64_t items) {
  std::vector<JobStageProgress> stages;
  stages.reserve(job_stages.size());
  for (const auto& stage : job_stages) {
    bool single = stage.key == "preflight" || stage.key == "done";
    stages.push_back({std::string(stage.key), std::string(stage.label), single ? 1 : items, 0, 0,
                      stage.key == "preflight" ? "active" : "pending"});
  }
  return stages;
}

void apply_stage_change(std::vector<JobStageProgress>& stages, std::string_view current_stage) {
  for (auto& stage : stages) {
    if (stage.key == current_stage) {
      // This is tested first, so the current stage is active even when its total is 0 or it has
      // failures.
      stage.state = "active";
    } else if (stage.completed >= stage.total) {
      stage.state = "completed";
    } else if (stage.failed > 0) {
      stage.state = "failed";
    } else {
      stage.state = "pending";
    }
  }
}

void refresh_stage_states(std::vector<JobStageProgress>& stages, std::string_view current_stage) {
  for (auto& stage : stages) {
    if (stage.failed > 0) {
      stage.state = "failed";
    } else if (stage.completed >= stage.total) {
      stage.state = "completed";
    } else if (stage.key == current_stage) {
      stage.state = "active";
    } else if (stage.completed == 0) {
      stage.state = "pending";
    } else {
      // Work has begun but is not finished: 5 of 10 stays active even when another stage is
      // current.
      stage.state = "active";
    }
  }
  if ((current_stage == "done" || current_stage == "completed") && !stages.empty()) {
    if (auto* done = find_stage(stages, "done")) {
      done->completed = 1;
      done->state = "completed";
    }
  }
}

void attribute_row_to_stage(std::vector<JobStageProgress>& stages, const ManifestRow& row) {
  attribute_mark_to_stage(stages, RowMark::of(row));
}

void attribute_mark_to_stage(std::vector<JobStageProgress>& stages, RowMark mark) {
  switch (mark.status) {
    case RowStatus::success:
      for (auto key : {"metadata", "tiles", "write"}) bump(stages, key, &JobStageProgress::completed);
      return;
    case RowStatus::exists:
      // The file was already there, so no tiles are counted.
      for (auto key : {"metadata", "write"}) bump(stages, key, &JobStageProgress::completed);
      return;
    case RowStatus::cancelled:
      return;
    default:
      // An index outside the list names no stage, and such a failure is not counted.
      if (mark.failure_stage < job_stages.size()) {
        bump(stages, job_stages[mark.failure_stage].key, &JobStageProgress::failed);
      }
  }
}

std::vector<JobStageProgress> stage_progress_for_rows(std::uint64_t items, const RecordedRows& rows,
                                                      std::string_view current_stage) {
  auto stages = initial_stage_progress(items);
  if (auto* preflight = find_stage(stages, "preflight")) preflight->completed = 1;
  for (std::size_t i = 0; i < rows.size(); ++i) attribute_mark_to_stage(stages, rows.mark(i));
  refresh_stage_states(stages, current_stage);
  return stages;
}

}  // namespace garvik::core
