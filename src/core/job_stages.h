#pragma once
// The job stages and how a stage list is built and kept: the initial list, the two rules that derive each
// entry's state, and the attribution of an item's row to the stage counts. Pure functions over plain lists.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/job_status.h"
#include "core/manifest_row.h"
#include "core/recorded_rows.h"

namespace garvik::core {

struct StageDefinition {
  std::string_view key;
  std::string_view label;
};

inline constexpr std::array<StageDefinition, 5> job_stages = {{
    {"preflight", "Preflight"},
    {"metadata", "Metadata"},
    {"tiles", "Tiles"},
    {"write", "Write"},
    {"done", "Done"},
}};

// preflight 1 (active), metadata/tiles/write N (pending), done 1 (pending).
std::vector<JobStageProgress> initial_stage_progress(std::uint64_t items);

// The rule used when the job enters a stage: the current stage is active, then completed, failed, pending.
void apply_stage_change(std::vector<JobStageProgress>& stages, std::string_view current_stage);

// The rule used after outcomes were counted: failures win over the current stage.
void refresh_stage_states(std::vector<JobStageProgress>& stages, std::string_view current_stage);

// Adds one item's outcome to the counts, never beyond an entry's total.
void attribute_row_to_stage(std::vector<JobStageProgress>& stages, const ManifestRow& row);

void attribute_mark_to_stage(std::vector<JobStageProgress>& stages, RowMark mark);

// A stage list built from scratch for a set of rows.
std::vector<JobStageProgress> stage_progress_for_rows(std::uint64_t items, const RecordedRows& rows,
                                                      std::string_view current_stage);

}  // namespace garvik::core
