/*
 * Pins the JSON text of the job records, since a renamed key, a changed order or a lost null would
 * reach whoever reads the snapshot. Records go out by two paths that order their keys differently:
 * through json::to_value the keys come out sorted, while write_compact on the record itself keeps
 * the declared order. Reading back is checked from a value and from raw text, down to the wording
 * and column of the errors. The input summary and preview records of job_preview.h are checked in
 * the same way.
 */
#include "core/job_status.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/job_preview.h"

namespace garvik::core {
namespace {

std::string printed(const json::Value& v) { return json::write_compact(v); }

TEST(JobStatusJson, EveryKeyPresentSortedWithNullsForAbsentValues) {
  JobStatus status;
  status.id = "j1";
  status.state = JobState::queued;
  status.stage = JobStage::preflight;
  status.stage_progress = {{"preflight", "Preflight", 0, 0, 0, "active"}};
  // JSON has no NaN, so this required number has to come out as null; it is in the list of null
  // keys below for that reason.
  status.images_per_minute = std::nan("");
  status.bytes_per_second = 12.5;
  status.started_at_millis = 1700000000000;
  status.output_dir = "/out";
  json::Value value = json::to_value(status);
  // JobStatus declares 28 fields and recordErrors is omitted while empty, which leaves 27. A new
  // field changes this count unless it too is omitted when empty.
  EXPECT_EQ(value.size(), 27u);
  std::string text = printed(value);
  // Exactly the first 40 characters, up to and including the comma after bytesWritten. Together
  // with the check of the tail this shows the sorting, as id is the first declared field and yet
  // does not lead.
  EXPECT_EQ(text.substr(0, 40), R"({"bytesPerSecond":12.5,"bytesWritten":0,)");
  EXPECT_TRUE(text.ends_with(R"("state":"queued","success":0,"total":0})"));
  for (auto key : {"finishedAtMillis", "lastCancelCheckMillis", "cancellingStartedAtMillis", "manifestPath",
                   "failedListPath", "failedRetryPath", "previewImagePath", "depthMapPreviewPath",
                   "imagesPerMinute"}) {
    // An absent optional keeps its key and holds null, so a reader can tell the field exists; only
    // recordErrors disappears.
    EXPECT_TRUE(value.at(key).is_null()) << key;
  }
  // Sorting reaches nested records too: key is declared first in a stage entry but comes third
  // here.
  EXPECT_EQ(printed(value["stageProgress"]),
            R"([{"completed":0,"failed":0,"key":"preflight","label":"Preflight","state":"active","total":0}])");
  EXPECT_EQ(printed(value["recentErrors"]), "[]");
  EXPECT_FALSE(value.contains("recordErrors")) << "left out while every record file was written";
}

// Record files a job's end could not write travel with the snapshot, each by its key, path and reason.
TEST(JobStatusJson, RecordFilesNotWrittenAreListedAndReadBack) {
  JobStatus status;
  status.id = "j1";
  status.state = JobState::completed;
  status.record_errors = {{RecordFile::manifest, "/out/download_manifest.csv", "File too large"},
                          {RecordFile::failed_retries, "/out/failed_retries.json", "No space left on device"}};
  // The enum value failed_retries travels as "failedRetries", taken from the names table by
  // position, so that table must keep the order of the enum.
  json::Value value = json::to_value(status);
  EXPECT_EQ(printed(value["recordErrors"]),
            R"([{"file":"manifest","path":"/out/download_manifest.csv","reason":"File too large"},)"
            R"({"file":"failedRetries","path":"/out/failed_retries.json","reason":"No space left on device"}])");
  auto back = json::read<JobStatus>(value);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->record_errors, status.record_errors);
  EXPECT_EQ(status.record_errors[0].text(), "failed to write /out/download_manifest.csv: File too large");
}

// A record is accepted as an object or as an array of its values in declared order, so reordering
// the fields would change what an array means.
TEST(JobStageProgressText, WrittenInDeclaredOrderAndReadStrictly) {
  EXPECT_EQ(json::write_compact(JobStageProgress{"tiles", "Tiles", 10, 4, 1, "active"}),
            R"({"key":"tiles","label":"Tiles","total":10,"completed":4,"failed":1,"state":"active"})");
  // The columns count from 1 and point at where reading stopped: a missing field shows at the
  // closing brace (62), a short array at its closing bracket (20), an extra element at that
  // element (34), and a negative total at its last digit (33).
  struct Case {
    std::string_view text, result;
  } cases[] = {
      {R"(["tiles","Tiles",10,4,1,"active"])", "ok"},
      {R"({"key":"tiles","total":1,"completed":0,"failed":0,"state":"x"})", "missing field `label` at line 1 column 62"},
      {R"(["tiles","Tiles",10])", "invalid length 3, expected struct JobStageProgress with 6 elements at line 1 column 20"},
      {R"(["tiles","Tiles",10,4,1,"active",7])", "trailing characters at line 1 column 34"},
      {R"({"key":"k","label":"l","total":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"("tiles")", "invalid type: string \"tiles\", expected struct JobStageProgress at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<JobStageProgress>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.result) << c.text;
  }
  EXPECT_EQ(*json::read_text<JobStageProgress>(R"(["tiles","Tiles",10,4,1,"active"])"),
            (JobStageProgress{"tiles", "Tiles", 10, 4, 1, "active"}));
}

// The empty panoids and invalidLines are left out of the first text, yet an empty sample is still
// written as []. Each of the two appears once it has an entry.
TEST(PreflightJson, InputSummaryAndPreviewShapes) {
  InputSummary summary{2, 1, 0, {"a", "b"}, {}, {}};
  EXPECT_EQ(printed(json::to_value(summary)), R"({"count":2,"duplicateCount":1,"invalidCount":0,"sample":["a","b"]})");
  summary.panoids = {"a", "b"};
  EXPECT_EQ(printed(json::to_value(summary)["panoids"]), R"(["a","b"])");
  EXPECT_EQ(printed(json::to_value(InputSummary{})["sample"]), "[]");
  summary.invalid_lines = {"line 2: oops"};
  EXPECT_EQ(printed(json::to_value(summary)["invalidLines"]), R"(["line 2: oops"])");

  JobPreview preview;
  preview.normalized_jpeg_quality = 95;
  json::Value value = json::to_value(preview);
  EXPECT_EQ(value.size(), 16u);
  // Unlike the empty lists of the summary, absent values of the preview stay as null keys and
  // count towards the 16.
  EXPECT_TRUE(value["resumableCheckpoint"].is_null());
  EXPECT_TRUE(value["sampleOutputPath"].is_null());
  EXPECT_EQ(printed(value).substr(0, 30), R"({"canStart":false,"duplicateCo)");
  // The numbers after the path are, in order, updatedAtMillis, total, completed, skippedExisting,
  // failed and unfinished. They add up as a real checkpoint would: 3 + 2 + 1 + 3 = 9. The time is
  // signed, so -5 must survive.
  preview.resumable_checkpoint = ResumableCheckpoint{"j", "running", "/o/.garvik/tasks/j.checkpoint.json", -5, 9, 3, 2, 1, 3};
  EXPECT_EQ(printed(json::to_value(preview)["resumableCheckpoint"]),
            R"({"checkpointPath":"/o/.garvik/tasks/j.checkpoint.json","completed":3,"failed":1,"jobId":"j",)"
            R"("skippedExisting":2,"state":"running","total":9,"unfinished":3,"updatedAtMillis":-5})");
}

}  // namespace
}  // namespace garvik::core
