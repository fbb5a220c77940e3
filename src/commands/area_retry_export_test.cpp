/*
 * Exercises the export inside a temporary folder: whole runs are compared with golden files, and
 * name allocation, the commit step and the CSV and GeoJSON writers are also called on their own.
 * Time enters as a constant, so names and contents come out the same on each run. The fixture puts
 * a result file in place and predicts the names of a set. Folder listings back up the outcome
 * checks, since a leftover temporary or a half-written set would show up there and not in the
 * returned value.
 */
#include "commands/area_retry_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/area_retry_validation.h"
#include "core/testing/temp_dir.h"
#include "platform/fs/file.h"
#include "platform/json/reader.h"

namespace garvik::commands {
namespace {

using json::Value;

constexpr std::int64_t generated_at = 1773479102007;  // 2026-03-14 09:05:02.007 UTC
// The same instant as generated_at, with the milliseconds as three digits (007). Change both
// together: expected names are built from this text, while the export derives its stamp from the
// number.
constexpr std::string_view stamp = "20260314-090502-007";

// An unreadable file is recorded as a failure without stopping the test, and the empty text
// returned then lets the caller carry on.
std::string testdata(std::string_view name) {
  auto text = platform::fs::read_file(std::string(GARVIK_COMMANDS_TESTDATA "/") + std::string(name));
  EXPECT_TRUE(text) << name;
  return text ? *text : "";
}

// Directory iteration has no fixed order, so the names are sorted before they are compared.
// Subfolders are listed but not entered.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class AreaRetryExport : public testing::TempDirTest {
 protected:
  // The file goes into a subfolder so that an export without a destination has the result's own
  // folder to write into.
  std::filesystem::path put_source() {
    return put("results/area-metadata-20260314-090000.json", testdata("area_retry_source.json"));
  }
  // The order csv, geojson, json is alphabetical and so matches names_in; the tests also rely on
  // it when they pick a file by index 0, 1 or 2.
  std::vector<std::string> set_names(std::string_view suffix) {
    const std::string stem = std::string("area-retry-candidates-") + std::string(stamp) + std::string(suffix);
    return {stem + ".csv", stem + ".geojson", stem + ".json"};
  }
};

TEST_F(AreaRetryExport, WritesTheThreeFilesAsTheGoldenOnes) {
  const auto source = put_source();
  // The blanks around the path must be trimmed for the file to be found, and the missing
  // destination selects the source's folder.
  auto outcome = export_area_retry_candidates({"  " + source.string() + " ", std::nullopt}, generated_at);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(names_in(dir_ / "results"),
            (std::vector<std::string>{"area-metadata-20260314-090000.json", set_names("")[0], set_names("")[1],
                                      set_names("")[2]}));
  EXPECT_EQ(read(outcome->paths.json), testdata("area_retry_export.json"));
  EXPECT_EQ(read(outcome->paths.geojson), testdata("area_retry_export.geojson"));
  EXPECT_EQ(read(outcome->paths.csv), testdata("area_retry_export.csv"));

  const Value reply = retry_export_reply(*outcome);
  EXPECT_EQ(reply["count"], 3);
  EXPECT_EQ(reply["byConfidence"], Value::parse(R"({"high":1,"low":1,"medium":1})"));
  EXPECT_EQ(reply["csv"], outcome->paths.csv.string());
  // Six is the number of fields in the reply's record, so adding or dropping one there has to be
  // matched here.
  EXPECT_EQ(reply.size(), 6u);
}

TEST_F(AreaRetryExport, ATakenNameMovesTheWholeSetToTheNextSuffix) {
  const auto source = put_source();
  // Only the .csv name is taken, yet the .json has to move to -1 as well, because a set shares one
  // stem.
  put("out/" + set_names("")[0], "someone else's");
  auto first = export_area_retry_candidates({source.string(), " " + (dir_ / "out").string()}, generated_at);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->paths.json.filename(), set_names("-1")[2]);
  // Exporting again in the same millisecond never replaces the earlier set.
  auto second = export_area_retry_candidates({source.string(), (dir_ / "out").string()}, generated_at);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->paths.csv.filename(), set_names("-2")[0]);
  EXPECT_EQ(read("out/" + set_names("")[0]), "someone else's");
  // One foreign file plus two sets of three; a leftover temporary would raise the count.
  EXPECT_EQ(names_in(dir_ / "out").size(), 7u);
}

TEST_F(AreaRetryExport, AllThousandNamesTaken) {
  put(set_names("")[1], "");
  // The remainder rotates the blocking file: 1 takes the .geojson, 2 the .json, 3 the .csv. This
  // shows that any one of the three is enough to rule out a stem.
  for (int i = 1; i <= 999; ++i) put(set_names("-" + std::to_string(i))[i % 3], "");
  auto paths = allocate_retry_export_paths(dir_, stamp);
  EXPECT_EQ(paths ? "ok" : paths.error().message(), "AREA_RETRY_EXPORT_FAILED: could not allocate a unique filename");
  // A dangling link counts as free.
  std::filesystem::remove(dir_ / set_names("-7")[7 % 3]);
  // 7 % 3 is 1, so the file just removed was the .geojson that blocked -7. The link sits on the
  // .csv name and points to nothing, so -7 is the first free stem.
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / set_names("-7")[0]);
  paths = allocate_retry_export_paths(dir_, stamp);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->geojson.filename(), set_names("-7")[1]);
}

TEST_F(AreaRetryExport, RefusesBadRequestsBeforeWritingAnything) {
  const auto source = put_source();
  // The text breaks off after 15 characters, which is the column named in the expected parse
  // error.
  const auto not_json = put("results/broken.json", "{\"coverageQa\": ");
  // Passes each schema check, and its summary count of 0 agrees with its empty cell list, so it
  // gets as far as the refusal for having nothing to retry.
  const auto no_retry = put("results/none.json", R"({"coverageQa": {"schemaVersion": 1, "cells": [],
      "gapClassification": {"schemaVersion": 1, "classifierVersion": "v", "confidenceModel": "m",
      "summary": {"retryRecommendedCells": 0}, "cells": []}}})");
  struct Case {
    protocol::AreaRetryExportRequest request;
    std::string error;
  } cases[] = {
      {{(dir_ / "results").string(), std::nullopt}, "AREA_RETRY_SOURCE_INVALID: " + (dir_ / "results").string()},
      {{(dir_ / "missing.json").string(), std::nullopt},
       "AREA_RETRY_SOURCE_INVALID: " + (dir_ / "missing.json").string()},
      {{source.string(), (dir_ / "nowhere").string()},
       "AREA_RETRY_EXPORT_FAILED: output directory does not exist: " + (dir_ / "nowhere").string()},
      {{source.string(), source.string()},
       "AREA_RETRY_EXPORT_FAILED: output directory does not exist: " + source.string()},
      {{not_json.string(), std::nullopt}, "AREA_RETRY_SOURCE_INVALID: EOF while parsing a value at line 1 column 15"},
      {{no_retry.string(), std::nullopt}, "AREA_RETRY_NONE: no retry-recommended cells"},
  };
  // The rows cover a folder and a missing file as source, a missing folder and a plain file as
  // destination, broken JSON, and a result without candidates.
  for (const auto& c : cases) {
    auto outcome = export_area_retry_candidates(c.request, generated_at);
    EXPECT_EQ(outcome ? "ok" : outcome.error().message(), c.error) << c.request.output_path;
  }
  // Just the three inputs put there above, so no refused request left a file behind.
  EXPECT_EQ(names_in(dir_ / "results").size(), 3u);
}

TEST_F(AreaRetryExport, CommitRollsBackWhatItWrote) {
  // The second destination appears after the names were chosen: the first file's temporary goes again.
  put("b.geojson", "theirs");
  auto refused = commit_retry_export_files({{dir_ / "a.json", "1"}, {dir_ / "b.geojson", "2"}, {dir_ / "c.csv", "3"}});
  EXPECT_EQ(refused ? "ok" : refused.error().message(),
            "AREA_RETRY_EXPORT_FAILED: destination already exists: " + (dir_ / "b.geojson").string());
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"b.geojson"}));
  EXPECT_EQ(read("b.geojson"), "theirs");

  // The third file cannot be created: the two temporaries before it are removed.
  auto failed = commit_retry_export_files({{dir_ / "a.json", "1"}, {dir_ / "c.csv", "2"}, {dir_ / "no/d.csv", "3"}});
  // The folder "no" does not exist, and the system's own error text is passed on behind the
  // prefix.
  EXPECT_EQ(failed ? "ok" : failed.error().message(),
            "AREA_RETRY_EXPORT_FAILED: No such file or directory (os error 2)");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"b.geojson"}));

  // The byte 0xff cannot occur in UTF-8, so the name is refused, and a.json must not appear
  // either.
  auto bad_name = commit_retry_export_files({{dir_ / "a.json", "1"}, {dir_ / "\xff.csv", "2"}});
  EXPECT_EQ(bad_name ? "ok" : bad_name.error().message(), "AREA_RETRY_EXPORT_FAILED: invalid destination filename");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"b.geojson"}));

  // The same names now succeed, which shows that the failed attempts left nothing in their way.
  ASSERT_TRUE(commit_retry_export_files({{dir_ / "a.json", "1"}, {dir_ / "c.csv", "2"}}));
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"a.json", "b.geojson", "c.csv"}));
  EXPECT_EQ(read("c.csv"), "2");
}

// The comma and quotes in the id force quoting, with inner quotes doubled, while the other fields
// stay bare. Coordinates are rounded to eight decimals (21.123456789 becomes 21.12345679) and the
// score has six. Without reason codes the row ends in a comma.
TEST(RetryCandidateCsv, QuotesOnlyWhatNeedsIt) {
  protocol::AreaRetryCandidate c;
  c.cell_id = "x,\"y\"";
  c.bounds = {-3.5, 20, 11, 21.123456789};
  c.center = {0, 20.5};
  c.category = "unprocessed";
  c.confidence_level = "low";
  c.confidence_score = 1;
  EXPECT_EQ(write_retry_candidates_csv({c}),
            "cellId,row,column,category,confidenceLevel,confidenceScore,retryRecommended,south,west,north,east,"
            "centerLat,centerLng,plannedProbes,checkedProbes,failedProbes,unprocessedProbes,reasonCodes\n"
            "\"x,\"\"y\"\"\",0,0,unprocessed,low,1.000000,true,-3.50000000,20.00000000,11.00000000,21.12345679,"
            "0.00000000,20.50000000,0,0,0,0,\n");
}

// Bounds are given as south, west, north, east, but GeoJSON puts longitude first, so the box reads
// west, south, east, north. The ring runs counterclockwise from the south-west corner and repeats
// it to close.
TEST(RetryCellFeature, RingAndBoxFromTheBounds) {
  protocol::AreaRetryCandidate c;
  c.cell_id = "c1";
  c.bounds = {10, 20, 11, 21};
  const Value feature = retry_cell_feature(c);
  EXPECT_EQ(platform::json::write_compact(feature["bbox"]), "[20.0,10.0,21.0,11.0]");
  EXPECT_EQ(platform::json::write_compact(feature["geometry"]),
            R"({"coordinates":[[[20.0,10.0],[21.0,10.0],[21.0,11.0],[20.0,11.0],[20.0,10.0]]],"type":"Polygon"})");
}

}  // namespace
}  // namespace garvik::commands
