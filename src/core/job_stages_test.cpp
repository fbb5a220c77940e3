/*
 * Checks the stage list through exact text snapshots and single fields: how it starts, how the two
 * state rules differ on the same counts, and how rows add up within the totals.
 */
#include "core/job_stages.h"

#include <gtest/gtest.h>

#include "core/manifest_rows.h"

namespace garvik::core {
namespace {

// Writes each stage as key:completed/total-failed:state, so "tiles:5/5-1:failed" is 5 of 5
// completed with 1 failure.
std::string states(const std::vector<JobStageProgress>& stages) {
  std::string out;
  for (const auto& s : stages) {
    if (!out.empty()) out += ' ';
    out += s.key + ":" + std::to_string(s.completed) + "/" + std::to_string(s.total) + "-" +
           std::to_string(s.failed) + ":" + s.state;
  }
  return out;
}

TEST(JobStages, InitialListAndTheTwoRules) {
  EXPECT_EQ(states(initial_stage_progress(3)),
            "preflight:0/1-0:active metadata:0/3-0:pending tiles:0/3-0:pending write:0/3-0:pending done:0/1-0:pending");
  // With no items the middle stages have a total of 0, which 0 completed already reaches, so they
  // are completed at once.
  auto empty = initial_stage_progress(0);
  apply_stage_change(empty, "preflight");
  EXPECT_EQ(states(empty),
            "preflight:0/1-0:active metadata:0/0-0:completed tiles:0/0-0:completed write:0/0-0:completed "
            "done:0/1-0:pending");
  refresh_stage_states(empty, "metadata");
  EXPECT_EQ(empty[1].state, "completed");

  auto stages = initial_stage_progress(10);
  stages[1].completed = 5;
  stages[2].failed = 1;
  // Both rules get the same counts, with tiles current and one failure in it: the first calls it
  // active, the second failed.
  auto changed = stages;
  apply_stage_change(changed, "tiles");
  EXPECT_EQ(changed[1].state, "pending");
  EXPECT_EQ(changed[2].state, "active");
  auto refreshed = stages;
  refresh_stage_states(refreshed, "tiles");
  EXPECT_EQ(refreshed[1].state, "active");
  EXPECT_EQ(refreshed[2].state, "failed");

  refresh_stage_states(stages, "done");
  EXPECT_EQ(stages[4].completed, 1u);
  EXPECT_EQ(stages[4].state, "completed");
}

TEST(JobStages, RowsAttributedWithinTotals) {
  std::vector<ManifestRow> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(build_status_row("AbCdEfGhIjK", "success", 3, ""));
  rows.push_back(build_status_row("AbCdEfGhIjK", "exists", 3, ""));
  rows.push_back(build_failure_row("AbCdEfGhIjK", "failed", 3, "tile x=1 y=0 failed"));
  ManifestRow empty_stage = build_failure_row("AbCdEfGhIjK", "failed", 3, "boom");
  empty_stage.failure_stage.clear();
  rows.push_back(empty_stage);
  rows.push_back(build_status_row("AbCdEfGhIjK", "no_streetview", 3, ""));
  rows.push_back(build_status_row("AbCdEfGhIjK", "cancelled", 3, ""));
  rows.push_back(build_status_row("AbCdEfGhIjK", "skipped", 3, ""));
  // Ten successes and one existing file would give 11 for metadata and write, but the total holds
  // them at 5. The four rows that are neither successful, existing nor cancelled give the failures
  // 1 + 1 + 2, and the cancelled row adds nothing.
  EXPECT_EQ(states(stage_progress_for_rows(5, rows, "tiles")),
            "preflight:1/1-0:completed metadata:5/5-1:failed tiles:5/5-1:failed write:5/5-2:failed done:0/1-0:pending");
  // Without rows only preflight and done are completed; reaching "done" does not complete the
  // stages between.
  EXPECT_EQ(states(stage_progress_for_rows(2, {}, "done")),
            "preflight:1/1-0:completed metadata:0/2-0:pending tiles:0/2-0:pending write:0/2-0:pending "
            "done:1/1-0:completed");
}

}  // namespace
}  // namespace garvik::core
