/*
 * Checks the run summary from two sides. One test writes the file for a job without rows, reads it
 * back from a temporary folder and looks at its keys and values. The other calls build_run_summary
 * directly with made-up rows and compares the counts section as compact text, which fixes key
 * order and numbers together.
 */
#include "core/run_summary.h"

#include <gtest/gtest.h>

#include "core/manifest_rows.h"
#include "core/testing/temp_dir.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace garvik::core {
namespace {

using RunSummary = testing::TempDirTest;
namespace json = platform::json;

TEST_F(RunSummary, JobThatEndsBeforeAnyItem) {
  JobContext context;
  context.config = default_job_config();
  // A recognisable token lets the search of the whole file text below find a leak under any key.
  context.config.mapillary.access_token = "MLY|secret";
  context.config.resize_width.reset();
  // Only the second path matches, and only with case ignored; the expected value keeps its
  // capitals.
  context.config.input_paths = {"a/list.txt", "b/Area-Metadata-run.json"};
  context.job_id = "j1";
  context.input_hash = "garvik-fnv64-0000000000000000";
  context.item_count = 10;
  context.created_at_millis = 5;
  // The folder has to be open before the write, or write_run_summary returns an error and creates
  // nothing.
  context.folder = *OutputFolder::open(dir_);
  auto path = write_run_summary(dir_, context, {}, "cancelled", 77, {});
  ASSERT_EQ(path, dir_ / "download_run_summary.json");
  std::string text = read("download_run_summary.json");
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
  auto value = json::parse_value(text);
  ASSERT_TRUE(value);
  std::vector<std::string> keys;
  for (const auto& [k, v] : value->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "config", "counts", "createdAtMillis", "finishedAtMillis",
                                            "input", "outputs", "schemaVersion", "serverVersion", "status", "taskId",
                                            "type"}));
  // The indented text starts with a brace, a line break and two spaces, so the first key's quote
  // is at offset 4.
  EXPECT_EQ(text.find("\"appVersion\""), 4u);  // first key in the file too
  const auto& v = *value;
  EXPECT_EQ(v["counts"]["rows"], 0);
  EXPECT_EQ(v["counts"]["completed"], 0);
  EXPECT_EQ(v["counts"]["unfinished"], 10);
  EXPECT_TRUE(v["outputs"]["manifestCsv"].is_null());
  EXPECT_TRUE(v["outputs"]["failedList"].is_null());
  EXPECT_EQ(v["outputs"]["runSummaryJson"], (dir_ / "download_run_summary.json").string());
  EXPECT_EQ(v["input"]["areaMetadataFile"], "b/Area-Metadata-run.json");
  EXPECT_EQ(v["input"]["sourceCount"], 10);
  EXPECT_TRUE(v["config"]["resizeWidth"].is_null());
  // This height and the timeout below are not set here: they come from default_job_config and
  // change with it.
  EXPECT_EQ(v["config"]["resizeHeight"], 1024);
  EXPECT_EQ(v["config"]["timeoutSecs"], 20);
  EXPECT_FALSE(v["config"].contains("outputDir"));
  EXPECT_FALSE(v["config"]["mapillary"].contains("accessToken"));
  EXPECT_EQ(v["serverVersion"], "");
  EXPECT_EQ(v["status"], "cancelled");
  EXPECT_EQ(v["finishedAtMillis"], 77);
}

TEST_F(RunSummary, CountsOverThisRunsRows) {
  JobContext context;
  context.item_count = 9;
  std::vector<ManifestRow> rows;
  auto add = [&](std::string status, int n, std::string depth = "disabled") {
    for (int i = 0; i < n; ++i) {
      ManifestRow row = build_status_row("AbCdEfGhIjK", status, 3, "");
      row.depth_map_status = depth;
      rows.push_back(row);
    }
  };
  add("success", 2, "saved");
  add("success", 1, "missing");
  add("exists", 1);
  // An empty depth status belongs to none of the four depth counts, so those add up to 6 over 8
  // rows.
  add("failed", 2, "");
  add("no_metadata", 1, "error");
  add("cancelled", 1);
  auto counts = build_run_summary(dir_, context, rows, "completed", 0, {})["counts"];
  // Completed is 3 + 1 + 2 + 1 + 0 + 1 = 8, which leaves 1 of 9 items unfinished.
  EXPECT_EQ(json::write_compact(counts),
            R"({"cancelled":1,"completed":8,"depthMapDisabled":2,"depthMapError":1,"depthMapMissing":1,)"
            R"("depthMapSaved":2,"existing":1,"failed":2,"noMetadata":1,"noStreetview":0,"rows":8,"success":3,)"
            R"("total":9,"unfinished":1})");
  // Now 11 rows stand against 9 items, and unfinished must stop at 0.
  add("success", 3);
  EXPECT_EQ(build_run_summary(dir_, context, rows, "completed", 0, {})["counts"]["unfinished"], 0);
}

}  // namespace
}  // namespace garvik::core
