#include "core/download_checkpoint.h"

#include <gtest/gtest.h>

namespace garvik::core {
namespace {

DownloadCheckpoint sample() {
  DownloadCheckpoint c;
  c.job_id = "6f1c";
  c.state = "running";
  c.stage = "tiles";
  c.stage_progress = {{"tiles", "Tiles", 3, 1, 1, "active"}};
  c.created_at_millis = -1000;
  c.updated_at_millis = 1700000000123;
  c.input_hash = "abc";
  c.total = 3;
  c.config = default_job_config();
  c.config.mapillary.access_token = "secret-token";
  c.completed = {"p1"};
  c.failed = {{"p2", "tile_error", "HTTP 500", 1}};
  c.outputs.manifest_path = "/o/download_manifest.csv";
  return c;
}

// A minimal checkpoint object on one line, with `extra` members appended.
std::string minimal(std::string_view extra = "") {
  std::string text = R"({"schemaVersion":2,"jobId":"j","taskType":"image-download","state":"done","createdAtMillis":1,)"
                     R"("updatedAtMillis":2,"inputHash":"h","total":0,"completed":[],"skippedExisting":[],"failed":[],)"
                     R"("outputs":{},"config":)" +
                     json::write_compact(default_job_config());
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

std::string column(std::size_t c) { return "at line 1 column " + std::to_string(c); }

TEST(CheckpointText, WrittenFormKeepsOrderAndDropsTheToken) {
  std::string text = write_download_checkpoint_text(sample());
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 2,\n  \"jobId\": \"6f1c\",\n  \"taskType\": \"image-download\",\n"
                               "  \"state\": \"running\",\n  \"stage\": \"tiles\",\n  \"stageProgress\": [\n    {\n"
                               "      \"key\": \"tiles\",\n"));
  EXPECT_NE(text.find("  \"config\": {\n    \"provider\": \"google\",\n    \"mapillary\": {\n      \"imageSize\""),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("  \"completed\": [\n    \"p1\"\n  ],\n  \"skippedExisting\": [],\n  \"failed\": [\n    {\n"
                             "      \"id\": \"p2\",\n      \"category\": \"tile_error\",\n      \"message\": \"HTTP 500\",\n"
                             "      \"attempts\": 1\n    }\n  ],\n  \"outputs\": {\n"
                             "    \"manifestPath\": \"/o/download_manifest.csv\",\n    \"runSummaryPath\": null,\n"
                             "    \"failedListPath\": null,\n    \"failedRetryPath\": null,\n"
                             "    \"areaMetadataPath\": null\n  }\n}"));
  EXPECT_EQ(text.find("secret-token"), std::string::npos);

  auto back = read_download_checkpoint_text(text);
  ASSERT_TRUE(back) << back.error().message();
  DownloadCheckpoint expected = sample();
  expected.config.mapillary.access_token.clear();
  EXPECT_EQ(*back, expected);
}

TEST(CheckpointText, ReaderDefaultsAndErrors) {
  std::string fourteen =
      R"([2,"j","image-download","done","tiles",[],1,2,"h",0,)" + json::write_compact(default_job_config()) + ",[],[],[]]";
  struct Case {
    std::string text, result;
  } cases[] = {
      {minimal(), "ok"},
      {minimal(R"("note":{"x":[null]})"), "ok"},
      {minimal(R"("total":-1)"), "duplicate field `total` " + column(minimal(R"("total":-1)").size() - 2)},
      {R"({"schemaVersion":2})", "missing field `jobId` at line 1 column 19"},
      {R"({"schemaVersion":2,"jobId":null})", "invalid type: null, expected a string at line 1 column 31"},
      {R"({"total":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"total":"3"})", "invalid type: string \"3\", expected u64 at line 1 column 12"},
      {R"({"completed":null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"outputs":{"manifestPath":1}})", "invalid type: integer `1`, expected a string at line 1 column 28"},
      {R"({"failed":[{"id":"x"}]})", "missing field `category` at line 1 column 21"},
      {R"({"failed":[["x","c","m"]]})", "invalid length 3, expected struct DownloadCheckpointFailure with 4 elements "
                                        "at line 1 column 24"},
      {R"({"outputs":[null,null]})", "invalid length 2, expected struct DownloadCheckpointOutputs with 5 elements "
                                     "at line 1 column 22"},
      {R"({"config":{"zoom":256}})", "invalid value: integer `256`, expected u8 at line 1 column 21"},
      {R"([2,"j","image-download","done","tiles"])", "invalid length 6, expected struct DownloadCheckpoint with 15 "
                                                     "elements at line 1 column 39"},
      {R"([2,"j","image-download","done"])", "invalid length 6, expected struct DownloadCheckpoint with 15 elements "
                                             "at line 1 column 31"},
      {fourteen, "invalid length 14, expected struct DownloadCheckpoint with 15 elements " + column(fourteen.size())},
      {"[]", "invalid length 0, expected struct DownloadCheckpoint with 15 elements at line 1 column 2"},
      {minimal() + " {}", "trailing characters " + column(minimal().size() + 2)},
  };
  for (const auto& c : cases) {
    auto r = read_download_checkpoint_text(c.text);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.result) << c.text;
  }
}

TEST(CheckpointText, MinimalObjectTakesDefaults) {
  auto c = read_download_checkpoint_text(minimal());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->stage, "preflight");
  EXPECT_TRUE(c->stage_progress.empty());
  EXPECT_EQ(c->outputs, DownloadCheckpointOutputs{});
  std::string written = write_download_checkpoint_text(*c);
  EXPECT_NE(written.find("\"completed\": [],\n  \"skippedExisting\": [],\n  \"failed\": [],"), std::string::npos);
  EXPECT_NE(written.find("\"outputs\": {\n    \"manifestPath\": null,"), std::string::npos);
  EXPECT_EQ(*read_download_checkpoint_text(written), *c);
}

}  // namespace
}  // namespace garvik::core
