/*
 * Runs save_area_metadata_export in a temporary folder and compares both the files on disk and the
 * returned record with what one fixture must give. The fixed time makes each file name
 * predictable, so set_names can list a whole set and names_in can show that nothing else was left
 * in the folder. File contents are checked against golden files, with folder paths swapped for a
 * placeholder first. The remaining cases cover three saves racing for one name, folders that
 * cannot be used, results with fields missing or of the wrong type, and the number formatting
 * helper.
 */
#include "commands/area_export_files.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/testing/temp_dir.h"
#include "platform/fs/file.h"

namespace garvik::commands {
namespace {

using json::Value;

// The 7 milliseconds do not reach the stem below, because names go only to the second; two saves
// within that second therefore ask for the same name.
constexpr std::int64_t now = 1773479102007;  // 2026-03-14 09:05:02.007 UTC
constexpr std::string_view stem = "area-metadata-20260314-090502";
constexpr std::string_view companions[] = {".json",         ".panoids.txt", ".metadata.csv",
                                           ".success.json", ".errors.json", ".summary.json"};

std::string testdata(std::string_view name) {
  auto text = platform::fs::read_file(std::string(GARVIK_COMMANDS_TESTDATA "/") + std::string(name));
  // A missing file is reported here by name, and the empty text returned lets the caller carry on
  // to its own comparison.
  EXPECT_TRUE(text) << name;
  return text ? *text : "";
}

Value fixture() { return Value::parse(testdata("area_metadata_result.json")); }

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // A directory iterator gives entries in no fixed order, so this list and the expected ones are
  // sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

// The suffix sits between stem and extension: "-1" gives
// "area-metadata-20260314-090502-1.panoids.txt" and its five siblings.
std::vector<std::string> set_names(std::string_view suffix) {
  std::vector<std::string> names;
  for (auto companion : companions) names.push_back(std::string(stem) + std::string(suffix) + std::string(companion));
  std::sort(names.begin(), names.end());
  return names;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again. `from` must not be empty, since an empty text is found at every position.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class AreaMetadataExport : public testing::TempDirTest {};

TEST_F(AreaMetadataExport, WritesTheSixFilesAsTheGoldenOnes) {
  // The space and tab around the path must be trimmed away, and neither "new" nor "new/folder"
  // exists yet, so the save has to create both.
  auto saved = save_area_metadata_export(fixture(), " " + (dir_ / "new/folder").string() + "\t", now);
  ASSERT_TRUE(saved) << saved.error().message();
  const auto folder = dir_ / "new/folder";
  EXPECT_EQ(names_in(folder), set_names(""));
  const std::string base = (folder / stem).string();
  EXPECT_EQ(saved->files,
            (protocol::AreaMetadataOutputFiles{base + ".json", base + ".panoids.txt", base + ".metadata.csv",
                                     base + ".success.json", base + ".errors.json", base + ".summary.json"}));
  EXPECT_EQ(saved->output_path, base + ".json");
  EXPECT_EQ(saved->success_count, 4u);
  EXPECT_EQ(saved->preview_layers.success.size(), 3u);  // the row with a text latitude has no position

  for (auto companion : companions) {
    const std::string golden = testdata(std::string("area_metadata_export") + std::string(companion));
    // The temporary folder differs from run to run, so its path is turned back into the "<folder>"
    // that the golden files use.
    EXPECT_EQ(replace_all(read(base + std::string(companion)), folder.string(), "<folder>"), golden) << companion;
  }
}

TEST_F(AreaMetadataExport, SavesInOneSecondNeverOverwriteEachOther) {
  // Someone else's file holds one name of the first set: that whole set is skipped.
  put(std::string(stem) + ".errors.json", "theirs");
  // The vector has its full size before the threads start, so each thread writes to a slot of its
  // own and no lock is needed. A failed save puts its message there, which then shows up in the
  // comparison.
  std::vector<std::string> outputs(3);
  std::vector<std::thread> savers;
  for (auto& output : outputs) {
    savers.emplace_back([&] {
      auto saved = save_area_metadata_export(fixture(), dir_.string(), now);
      output = saved ? saved->files.json : saved.error().message();
    });
  }
  for (auto& saver : savers) saver.join();
  // Which thread gets which suffix is up to timing; only the three names together are fixed.
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(outputs, (std::vector<std::string>{(dir_ / stem).string() + "-1.json", (dir_ / stem).string() + "-2.json",
                                               (dir_ / stem).string() + "-3.json"}));
  std::vector<std::string> expected{std::string(stem) + ".errors.json"};
  for (auto suffix : {"-1", "-2", "-3"}) {
    auto names = set_names(suffix);
    expected.insert(expected.end(), names.begin(), names.end());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir_), expected);
  EXPECT_EQ(read(std::string(stem) + ".errors.json"), "theirs");
  // The paths in a summary must carry the suffix of its own set, so the golden stem is changed to
  // the one ending in "-2".
  EXPECT_EQ(read(std::string(stem) + "-2.summary.json"),
            replace_all(testdata("area_metadata_export.summary.json"), "<folder>/" + std::string(stem),
                        dir_.string() + "/" + std::string(stem) + "-2"));
}

TEST_F(AreaMetadataExport, FailuresLeaveNothingOfTheirOwn) {
  auto blank = save_area_metadata_export(fixture(), " \t ", now);
  EXPECT_EQ(blank ? "ok" : blank.error().message(), "Output directory is required.");

  put("file", "x");
  // A regular file stands where a parent folder is needed, so creating "file/sub" fails and the
  // system's text must come through unchanged.
  auto not_a_folder = save_area_metadata_export(fixture(), (dir_ / "file/sub").string(), now);
  EXPECT_EQ(not_a_folder ? "ok" : not_a_folder.error().message(), "Not a directory (os error 20)");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"file"}));
}

TEST_F(AreaMetadataExport, SparseResults) {
  // A text in place of the success list counts as no rows. The two numeric ids are still counted
  // as 2, but neither becomes a line of the id list.
  auto saved = save_area_metadata_export(Value::parse(R"({"successResults": "no", "uniquePanoIds": [1, 2]})"),
                                         dir_.string(), now);
  ASSERT_TRUE(saved) << saved.error().message();
  const std::string base = std::string(stem);
  EXPECT_EQ(read(base + ".panoids.txt"), "");
  EXPECT_EQ(read(base + ".metadata.csv"), "panoid,lat,lng,year,month,day,copyright,source,status,error\n");
  EXPECT_EQ(read(base + ".success.json"), "[]");
  const Value summary = Value::parse(read(base + ".summary.json"));
  EXPECT_EQ(summary["counts"],
            Value::parse(R"({"checkedLocations":0,"errorResults":0,"successResults":0,"uniquePanoIds":2})"));
  EXPECT_EQ(summary["finishedAtMillis"], now);  // no downloadTime: the time of the save
  EXPECT_EQ(summary["createdAtMillis"], now);
  EXPECT_EQ(summary["jobId"], "");
  EXPECT_TRUE(summary["coverageQa"].is_null());

  // A negative duration pushes the start after the end.
  auto negative = area_metadata_export_files(Value::parse(R"({"downloadTime": 5000, "durationMillis": -20})"),
                                             dir_ / "x.json", now);
  // The summary is the last file of the set. Its start is the end minus the duration: 5000 - (-20)
  // = 5020.
  EXPECT_EQ(Value::parse(negative.back().content)["createdAtMillis"], 5020);
}

// The largest signed 64-bit value passes and the next one gives an empty text. 1e3 is refused
// although its value is whole.
TEST(JsonNumberText, SignedIntegersOnly) {
  EXPECT_EQ(json_number_text(nullptr), "");
  for (auto [text, expected] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"2021", "2021"},
           {"-5", "-5"},
           {"9223372036854775807", "9223372036854775807"},
           {"9223372036854775808", ""},
           {"2021.5", ""},
           {"1e3", ""},
           {"\"7\"", ""},
           {"null", ""}}) {
    const Value value = Value::parse(text);
    EXPECT_EQ(json_number_text(&value), expected) << text;
  }
}

}  // namespace
}  // namespace garvik::commands
