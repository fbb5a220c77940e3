/*
 * Holds the dataset loader to the behaviour of the engine's manifest reader and checks the column
 * numbering and path errors. The same text goes through load_dataset_manifest and through
 * engine_reading, and the two must agree on the rows or on the error message. Two further tests
 * cover cell access on a six-row fixture and the path helpers.
 */
#include "commands/dataset_manifest.h"

#include <gtest/gtest.h>

#include "commands/testing/dataset_fixture.h"
#include "platform/csv/csv.h"

namespace garvik::commands {
namespace {

using DatasetManifestLoad = testing::TempDirTest;

// What the engine's own manifest reader makes of the text: the rows, or its first error.
std::expected<std::vector<core::ManifestRow>, std::string> engine_reading(const std::string& text) {
  // The options must equal those in load_dataset_manifest; otherwise the comparison would measure
  // the CSV settings instead of the row handling.
  platform::csv::Reader reader(text, {.has_headers = true, .flexible = false, .trim = false});
  auto headers = reader.headers();
  if (!headers) return std::unexpected(headers.error().message());
  std::vector<core::ManifestRow> rows;
  platform::csv::Row record;
  while (true) {
    // next has three outcomes: an error, false at the end of the text, and true with a filled
    // record.
    auto more = reader.next(record);
    if (!more) return std::unexpected(more.error().message());
    if (!*more) break;
    auto row = core::read_manifest_row(*headers, record);
    if (!row) return std::unexpected(row.error().message());
    rows.push_back(*row);
  }
  return rows;
}

TEST_F(DatasetManifestLoad, ReadsRowsAndFailsExactlyAsTheEngineReaderDoes) {
  const std::string full = testing::manifest_text(testing::six_dataset_rows());
  const std::string cases[] = {
      full,
      "",
      "panoid,status\n",
      // absent columns take their defaults, unknown ones are skipped, the order is the header's
      "status,extra,panoid,schemaVersion\nsuccess,x,P1,+1\nfailed,y,P2,\"7\"\n",
      "panoid,provider\nP1,\n",
      // a quoted cell with a comma and a line break
      "panoid,error\nP1,\"a,b\nc\"\n",
      // errors: a schemaVersion that is no number, a column twice, another field count
      "panoid,schemaVersion\nP1,1\nP2,v1\n",
      "panoid,status,panoid\nP1,success,P2\n",
      "panoid,status\nP1,success\nP2\n",
  };
  for (const auto& text : cases) {
    // Prints the manifest text with any failure, since the cases have no names.
    SCOPED_TRACE(text);
    const auto path = put("m.csv", text);
    auto loaded = load_dataset_manifest(path);
    auto expected = engine_reading(text);
    // The message is built only on a mismatch, when exactly one side holds an error, so the side
    // asked for its error has one.
    ASSERT_EQ(loaded.has_value(), expected.has_value()) << (loaded ? expected.error() : loaded.error().message());
    if (!expected) {
      EXPECT_EQ(loaded.error().message(), expected.error());
      continue;
    }
    ASSERT_EQ(loaded->size(), expected->size());
    // row() rebuilds the full record from the packed cells, so defaults and the converted
    // schemaVersion are compared as well.
    for (std::size_t i = 0; i < expected->size(); ++i) EXPECT_EQ(loaded->row(i), (*expected)[i]);
  }
}

// row() and the loader both depend on this numbering: a field added or moved in the record without
// the same change in ManifestColumn fails here.
TEST_F(DatasetManifestLoad, ColumnNumbersFollowTheManifestHeader) {
  std::size_t i = 0;
  platform::json::for_each_field<core::ManifestRow>([&](const auto& field) {
    EXPECT_EQ(core::manifest_row_column_index(field.key), i++) << field.key;
  });
  EXPECT_EQ(i, manifest_column_count);
  const auto manifest = load_dataset_manifest(testing::put_six_row_dataset(dir_));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->cell(2, ManifestColumn::error), "tile x=0 y=0 failed: HTTP 500, Internal");
  // Only schemaVersion is checked as a number while loading; a height with a unit is kept as
  // written.
  EXPECT_EQ(manifest->cell(1, ManifestColumn::height), "256 px");
}

TEST_F(DatasetManifestLoad, PathChecks) {
  put("download_manifest.csv", "panoid\n");
  std::filesystem::create_directories(dir_ / "folder");
  const std::string file = (dir_ / "download_manifest.csv").string();
  const std::string folder = (dir_ / "folder").string();
  const std::string gone = (dir_ / "gone.csv").string();
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {"", "Manifest path is empty."},
      {" \t\n", "Manifest path is empty."},
      {gone, "Manifest does not exist: " + gone},
      {folder + "  ", "Manifest path is not a file: " + folder},
      {"  " + file + " ", file},
  };
  for (const auto& c : cases) {
    auto checked = check_manifest_path(c.text);
    EXPECT_EQ(checked ? checked->string() : checked.error().message(), c.result) << c.text;
  }
  EXPECT_EQ(manifest_parent_dir(file).value(), dir_);
  // A bare file name has the empty path as its folder, which is a valid answer and not an error.
  EXPECT_EQ(manifest_parent_dir("download_manifest.csv").value(), "");
  EXPECT_EQ(manifest_parent_dir("/").error().message(), "Manifest has no parent directory.");
  EXPECT_FALSE(load_dataset_manifest(gone).has_value());
}

}  // namespace
}  // namespace garvik::commands
