/*
 * Pins down the checkpoint's JSON form: what the writer puts out, what the reader accepts or
 * defaults, and the exact text and position of its errors. sample() is a filled-in record for
 * writing, minimal() a small text for reading, and reader_cases() a table of texts with their
 * expected results. That table is run twice, through the whole-text reader and through the
 * streaming reader that only counts the lists. For further texts the whole-text reader's own
 * answer is the expectation, so the two readers are held to each other.
 */
#include "core/download_checkpoint.h"

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace garvik::core {
namespace {

// Sets a Mapillary token so that the tests can show it never reaches the file, and a negative
// creation time, which only a signed field can hold. skipped_existing and four of the five output
// paths stay unset, to show how empty values are written.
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
  // stage and stageProgress are left out because they have defaults, and outputs may be {} because
  // its members are optional. All other members are required.
  std::string text = R"({"schemaVersion":2,"jobId":"j","taskType":"image-download","state":"done","createdAtMillis":1,)"
                     R"("updatedAtMillis":2,"inputHash":"h","total":0,"completed":[],"skippedExisting":[],"failed":[],)"
                     R"("outputs":{},"config":)" +
                     json::write_compact(default_job_config());
  // The extra members come after all the others, so one that repeats a name is met as the
  // duplicate.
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
  // The token is the one thing the round trip loses; every other field must come back equal.
  expected.config.mapillary.access_token.clear();
  EXPECT_EQ(*back, expected);
}

struct ReaderCase {
  // result is "ok" for a text that must be read, otherwise the complete error message with its
  // position.
  std::string text, result;
};

std::vector<ReaderCase> reader_cases() {
  // The array form of the record, one value per field in declared order, with the fifteenth,
  // outputs, missing.
  std::string fourteen =
      R"([2,"j","image-download","done","tiles",[],1,2,"h",0,)" + json::write_compact(default_job_config()) + ",[],[],[]]";
  // A wrong value is told at its last character and a missing field at the closing brace: in
  // {"schemaVersion":2} that is column 19. The repeated total is told as a duplicate at the first
  // character of its value, two before the final brace, and its -1 is not judged. In the array
  // form, the fifth and sixth fields, stage and stageProgress, have defaults, so arrays of four
  // and of five values both fail at the seventh, createdAtMillis, and both report length 6.
  return {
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
}

TEST(CheckpointText, ReaderDefaultsAndErrors) {
  for (const auto& c : reader_cases()) {
    auto r = read_download_checkpoint_text(c.text);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.result) << c.text;
  }
}

// The resume lookup reads a checkpoint a piece at a time and counts its lists: it must take and refuse exactly what
// the whole read does, with the same error at the same place.
TEST(CheckpointText, TheCountedReadReadsAsTheWholeRead) {
  const auto counted = [](const std::string& text) {
    // ByteSource reads from a descriptor, and a memfd gives one without a file on disk. Writing
    // leaves the offset at the end, so it is set back to 0 before the read.
    const int fd = ::memfd_create("checkpoint", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd, 0, SEEK_SET);
    json::ByteSource in(fd, text.size());
    auto read = read_counted_checkpoint(in);
    ::close(fd);
    return read;
  };
  DownloadCheckpoint many = sample();
  // Each id takes 18 bytes in the pretty text (indent, quotes, comma, newline), so the list comes
  // to about 360,000 bytes.
  for (int i = 0; i < 20'000; ++i) many.completed.push_back(fmt::format("id{:08}", i));  // past one read's buffer
  const std::string many_text = write_download_checkpoint_text(many);
  const std::string tail = R"("id":"b","category":"c","message":"m","attempts":1})";
  std::vector<ReaderCase> cases = reader_cases();
  // These texts carry no written-out result; the loop below takes it from the whole-text reader.
  // What counts is that both readers agree, above all on which of several faults is told first.
  for (const std::string& text : std::vector<std::string>{
           write_download_checkpoint_text(sample()),
           many_text,
           minimal(R"("skippedExisting":["a",1,"b",null])"),  // the first bad element of a list is told
           minimal(R"("failed":[{)" + tail + R"(,{"id":2,)" + tail + "]"),
           R"({"total":-1,"completed":[1]})",  // an earlier member's fault comes first
           R"({"completed":[1],"total":-1})",
           R"({"completed":[1,"a" "b"]})",  // a fault of the text comes before the fault of an element
           R"({"completed":[1,"a"],"total":tru})",
           R"({"total":1"x"})",
           R"({"completed":[1 2]})",
           R"({"completed":{"a":1}})",
           R"({"completed":["a"],"completed":[]})",
           R"({"completed":["a"],)",
           R"({"completed":["a"] "x":1})",
           R"({"completed":["a",]})",
           R"({,})",
           R"({"a" 1})",
           R"({1:2})",
           "{\"completed\":[\"\xff\"]}",
           "",
           "  \n",
           "null",
       }) {
    auto whole = read_download_checkpoint_text(text);
    cases.push_back({text, whole ? "ok" : whole.error().message()});
  }
  for (const auto& c : cases) {
    // Cut short because the text of the long checkpoint would flood a failure report.
    SCOPED_TRACE(c.text.substr(0, 200));
    auto read = counted(c.text);
    ASSERT_EQ(read ? "ok" : read.error().message(), c.result);
    if (!read) continue;
    // Read without a check: "ok" is also the whole-text reader's result for this text, from the
    // loop above or the table test.
    DownloadCheckpoint whole = *read_download_checkpoint_text(c.text);
    EXPECT_EQ(read->completed, whole.completed.size());
    EXPECT_EQ(read->skipped_existing, whole.skipped_existing.size());
    EXPECT_EQ(read->failed, whole.failed.size());
    // The counted read returns its record with empty lists, so they are emptied here, after their
    // sizes were compared, and the last check covers the remaining fields.
    whole.completed.clear();
    whole.skipped_existing.clear();
    whole.failed.clear();
    EXPECT_EQ(read->checkpoint, whole);
  }
}

TEST(CheckpointText, MinimalObjectTakesDefaults) {
  auto c = read_download_checkpoint_text(minimal());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->stage, "preflight");
  EXPECT_TRUE(c->stage_progress.empty());
  EXPECT_EQ(c->outputs, DownloadCheckpointOutputs{});
  std::string written = write_download_checkpoint_text(*c);
  // Empty lists are written as [] on one line, and output paths absent from the input are written
  // out as null.
  EXPECT_NE(written.find("\"completed\": [],\n  \"skippedExisting\": [],\n  \"failed\": [],"), std::string::npos);
  EXPECT_NE(written.find("\"outputs\": {\n    \"manifestPath\": null,"), std::string::npos);
  EXPECT_EQ(*read_download_checkpoint_text(written), *c);
}

}  // namespace
}  // namespace garvik::core
