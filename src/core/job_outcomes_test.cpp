/*
 * Checks how recorded rows turn into counters, stages, error messages, preview paths, rates and
 * checkpoints. The tests drive the code on one thread and read the live status directly, without
 * its lock. Times are passed in as milliseconds or come from a clock the test moves, so the
 * expected rates and the checkpoint moment are exact and nothing has to wait.
 */
#include "core/job_outcomes.h"

#include <gtest/gtest.h>

#include "core/manifest_rows.h"
#include "core/testing/temp_dir.h"
#include "platform/json/writer.h"

namespace garvik::core {
namespace {

using namespace std::chrono_literals;

ManifestRow row(std::string id, std::string status, std::string error = "") {
  return build_status_row(id, status, 3, error);
}

TEST(RecordItemOutcome, CountersAndStages) {
  auto live = new_job_status("j", 100, "/out", 0);
  JobOutcomes outcomes;
  // Three rows of 10 bytes give the 30 checked below. With a null context no checkpoint is
  // attempted and the rows keep the provider they were built with.
  for (int i = 0; i < 3; ++i) record_item_outcome(*live, outcomes, row("S" + std::to_string(i), "success"), 10, nullptr);
  record_item_outcome(*live, outcomes, row("F0", "failed", "tile x=0 y=0 failed: HTTP 500 Internal Server Error"), 0,
                      nullptr);
  record_item_outcome(*live, outcomes, row("C0", "cancelled"), 0, nullptr);
  record_item_outcome(*live, outcomes, row("K0", "skipped"), 0, nullptr);
  const JobStatus& s = live->status;
  EXPECT_EQ(s.completed, 6u);
  EXPECT_EQ(s.queued, 94u);
  EXPECT_EQ(s.success, 3u);
  // The two are F0 and the "skipped" K0. The cancelled C0 counts as completed only, which is why
  // success and failed add up to 5 while completed is 6.
  EXPECT_EQ(s.failed, 2u);
  EXPECT_EQ(s.bytes_written, 30u);
  // failed_panoids judges rows by a narrower rule than the counter: K0 raised failed above but is
  // not listed here.
  EXPECT_EQ(failed_panoids(outcomes.rows), std::vector<std::string>{"F0"});
  EXPECT_EQ(outcomes.rows.size(), 6u);
  EXPECT_EQ(s.stage_progress[0].state, "completed");  // preflight 1/1
  EXPECT_EQ(s.stage_progress[2].failed, 1u);          // the tile failure
  EXPECT_EQ(s.stage_progress[3].failed, 1u);          // "skipped" counts on write
  EXPECT_EQ(s.stage_progress[4].completed, 1u);       // the cancelled row's stage is "done"
  EXPECT_EQ(s.recent_errors,
            std::vector<std::string>{"F0: tile x=0 y=0 failed: HTTP 500 Internal Server Error"});
}

TEST(RecordItemOutcome, ErrorWindowPreviewsAndProvider) {
  auto live = new_job_status("j", 20, "/out", 0);
  JobOutcomes outcomes;
  // This message does not outlast the first recorded row, because each recording replaces
  // recent_errors with the window kept in outcomes.
  push_recent_error(*live, "job-level message");
  for (int i = 1; i <= 9; ++i) record_item_outcome(*live, outcomes, row("E" + std::to_string(i), "failed", "boom"), 0, nullptr);
  // A row without error text leaves the window as it was, so E2 is still the oldest entry after
  // nine failures and a limit of eight.
  record_item_outcome(*live, outcomes, row("Q", "no_metadata"), 0, nullptr);
  EXPECT_EQ(live->status.recent_errors.size(), 8u);
  EXPECT_EQ(live->status.recent_errors.front(), "E2: boom");

  ManifestRow saved = row("P1", "success");
  saved.filename = "a/p1.jpg";
  saved.depth_map_status = "saved";
  saved.depth_map_path = "a/p1.depthmap.png";
  record_item_outcome(*live, outcomes, saved, 1, nullptr);
  // The second success has a depth map path but not the status "saved". The image preview
  // therefore moves on to P2 while the depth map preview stays with P1.
  ManifestRow missing = row("P2", "success");
  missing.filename = "a/p2.jpg";
  missing.depth_map_status = "missing";
  missing.depth_map_path = "a/p2.depthmap.png";
  record_item_outcome(*live, outcomes, missing, 1, nullptr);
  EXPECT_EQ(live->status.preview_image_path, "/out/a/p2.jpg");
  EXPECT_EQ(live->status.depth_map_preview_path, "/out/a/p1.depthmap.png");

  JobContext context;
  context.config.provider = "mapillary";
  ManifestRow image = row("1234567890", "cancelled");
  // The preset source id must be overwritten with the panorama id, and the zoom given by the row
  // helper must be cleared, once the context names mapillary as the provider.
  image.source_id = "other";
  record_item_outcome(*live, outcomes, image, 0, &context);
  const ManifestRow last = outcomes.rows.row(outcomes.rows.size() - 1);
  EXPECT_EQ(last.provider, "mapillary");
  EXPECT_EQ(last.source_id, "1234567890");
  EXPECT_EQ(last.zoom, "");
}

using ProgressCheckpoints = testing::TempDirTest;

TEST_F(ProgressCheckpoints, WrittenWhenTheThrottleAllows) {
  auto start = std::chrono::steady_clock::time_point{};
  // The throttle's clock reads this variable by reference, so assigning to it moves time. It is
  // declared ahead of the context because the lambda stored there must not outlive it.
  auto now = start;
  JobContext context{.config = default_job_config(),
                     .checkpoint_path = checkpoint_path(dir_, "j"),
                     .folder = *OutputFolder::open(dir_),
                     .job_id = "j",
                     .input_hash = "h",
                     .item_count = 30,
                     .created_at_millis = 1,
                     .persist_throttle = CheckpointThrottle([&] { return now; })};
  auto live = new_job_status("j", 30, dir_.string(), 0);
  set_job_state(*live, JobState::running);
  JobOutcomes outcomes;
  // All ten items are recorded at the same clock reading, so the item count alone is shown not to
  // trigger a write.
  for (int i = 0; i < 10; ++i) record_item_outcome(*live, outcomes, row("S" + std::to_string(i), "success"), 0, &context);
  EXPECT_EQ(read(".garvik/tasks/j.checkpoint.json"), "<missing>");  // 10 items but under 5 s
  now = start + 5s;
  // One more item after the clock has moved is enough, and the file then holds the ten earlier
  // rows too, 11 in total.
  record_item_outcome(*live, outcomes, row("S10", "success"), 0, &context);
  auto checkpoint = read_download_checkpoint_text(read(".garvik/tasks/j.checkpoint.json"));
  ASSERT_TRUE(checkpoint) << checkpoint.error().message();
  EXPECT_EQ(checkpoint->completed.size(), 11u);
  EXPECT_EQ(checkpoint->state, "running");
  // The stage comes from the live status, which recording rows does not move; only the stage list
  // advances. It therefore still says preflight although tiles have been finished.
  EXPECT_EQ(checkpoint->stage, "preflight");
}

TEST(FinishPreflightStage, RecordsFoundRowsAsExisting) {
  auto live = new_job_status("j", 10, "/out", 0);
  JobOutcomes outcomes;
  // Empty braces select the overload that takes a count, with the value 0, and it returns before
  // touching rows or counters.
  finish_preflight_stage(*live, outcomes, {});
  EXPECT_TRUE(outcomes.rows.empty());
  finish_preflight_stage(*live, outcomes, {row("A", "exists"), row("B", "exists")});
  EXPECT_EQ(live->status.completed, 2u);
  EXPECT_EQ(live->status.exists, 2u);
  EXPECT_EQ(live->status.queued, 8u);
  // Found files are credited to the stage at index 1 and not to tiles at index 2, since nothing
  // was downloaded for them.
  EXPECT_EQ(live->status.stage_progress[1].completed, 2u);
  EXPECT_EQ(live->status.stage_progress[2].completed, 0u);
  EXPECT_TRUE(failed_panoids(outcomes.rows).empty());
}

TEST(ThroughputRates, WindowsAnchorsAndFallback) {
  auto live = new_job_status("j", 10, "/out", 0);
  live->status.state = JobState::running;
  live->status.bytes_written = 1'000'000;
  // With no earlier sample the rate is taken from the job's start at 0: 1,000,000 bytes in 0.2
  // seconds is 5,000,000 per second.
  sample_throughput(*live, 200);
  EXPECT_DOUBLE_EQ(live->status.bytes_per_second, 5'000'000);

  auto windowed = new_job_status("j", 10, "/out", 0);
  windowed->status.state = JobState::running;
  windowed->status.bytes_written = 8'000'000;
  sample_throughput(*windowed, 8'000);
  windowed->status.bytes_written = 12'000'000;
  sample_throughput(*windowed, 12'000);
  windowed->status.bytes_written = 20'000'000;
  // The rate is measured from the oldest sample kept, not from the start: 20,000,000 less
  // 8,000,000 bytes over the 12 seconds from 8,000 to 20,000. Measuring from 0 would give the same
  // figure only by chance of other numbers.
  sample_throughput(*windowed, 20'000);
  EXPECT_EQ(windowed->bytes_samples.front().millis, 8'000);
  EXPECT_DOUBLE_EQ(windowed->status.bytes_per_second, 12'000'000.0 / 12.0);

  // Once the job is completed, a snapshot at 90 seconds must keep the last rate instead of letting
  // idle time pull it down.
  windowed->status.state = JobState::completed;
  double before = windowed->status.bytes_per_second;
  auto snapshot = job_snapshot(*windowed, 90'000);
  EXPECT_DOUBLE_EQ(windowed->status.bytes_per_second, before);
  EXPECT_EQ(platform::json::write_compact(snapshot).substr(0, 17), R"({"bytesPerSecond")");
}

TEST(ThroughputRates, ImagesCountOnlyWhatWasDownloaded) {
  // A retry whose 40 ids all end without imagery within a second downloaded nothing.
  auto none = new_job_status("j", 40, "/out", 0);
  none->status.state = JobState::running;
  none->status.completed = 40;
  none->status.no_streetview = 40;
  sample_throughput(*none, 1'000);
  EXPECT_DOUBLE_EQ(none->status.images_per_minute, 0.0);

  auto some = new_job_status("j", 10, "/out", 0);
  some->status.state = JobState::running;
  JobOutcomes outcomes;
  finish_preflight_stage(*some, outcomes, {row("A", "exists"), row("B", "exists")});
  some->status.success = 3;
  sample_throughput(*some, 60'000);
  // Five items are done after one minute, but the two found on disk are left out, so the rate is 3
  // and not 5.
  EXPECT_DOUBLE_EQ(some->status.images_per_minute, 3.0);
}

TEST(LiveStatus, InFlightNeverBelowZeroAndStageRules) {
  auto live = new_job_status("j", 0, "/out", 0);
  // Ending work that never began must stay at 0, as the unsigned count would otherwise wrap to a
  // huge number.
  end_in_flight(*live);
  EXPECT_EQ(live->status.in_flight_workers, 0u);
  begin_in_flight(*live);
  EXPECT_EQ(live->status.in_flight_workers, 1u);
  EXPECT_TRUE(live->status.last_cancel_check_millis.has_value());
  set_job_stage(*live, JobStage::tiles);
  EXPECT_EQ(live->status.stage_progress[1].state, "completed");  // total 0
  EXPECT_EQ(live->status.stage_progress[2].state, "active");
}

}  // namespace
}  // namespace garvik::core
