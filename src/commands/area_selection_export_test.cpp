/*
 * Runs the selection export against a temporary folder and checks file names, exact contents and
 * refusals. The first test reuses one request, shrinking and redirecting it between calls, so its
 * steps depend on their order. The second gathers refused requests and checks at the end that the
 * folder is still empty.
 */
#include "commands/area_selection_export.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace garvik::commands {
namespace {

constexpr std::int64_t now = 1773479102007;  // 2026-03-14 09:05:02 UTC

// The month is 3 when a year is given and empty otherwise, and the day stays empty, so a row
// without a year shows three empty date fields in the table.
protocol::AreaSelectionExportRow row(std::string pano_id, double lat, double lng, std::optional<std::int64_t> year = {}) {
  return {std::move(pano_id), lat,       lng, year, year ? std::optional<std::int64_t>(3) : std::nullopt, std::nullopt,
          "area-metadata",    "success", ""};
}

class AreaSelectionExport : public testing::TempDirTest {};

TEST_F(AreaSelectionExport, WritesTheSelectedRowsBesideTheResult) {
  protocol::AreaSelectionExportRequest request;
  request.output_path = " " + (dir_ / "area-metadata-1.json").string() + " ";  // only its folder has to exist
  // With the copy added below, four rows go in: the blank one is dropped and the duplicate counts,
  // which gives the expected 3. The comma, quotes and line break exercise the table's quoting.
  request.rows = {row(" pano-a ", 48.1, -122.5, 2021), row("  ", 1, 1), row("x,\"y\"", 0, 0)};
  request.rows[2].message = "line\nbreak";
  request.rows.push_back(request.rows[0]);  // duplicates stay

  auto outcome = export_area_selection(request, now);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->count, 3u);
  EXPECT_EQ(outcome->csv, dir_ / "area-selection-20260314-090502.csv");
  EXPECT_EQ(outcome->txt, dir_ / "area-selection-20260314-090502.txt");
  // The list takes a trimmed id as plain text, so its quotes stay as they are; the table wraps the
  // same id in quotes and doubles the inner ones.
  EXPECT_EQ(read(outcome->txt), "pano-a\nx,\"y\"\npano-a\n");
  EXPECT_EQ(read(outcome->csv),
            "panoid,lat,lng,year,month,day,source,status,message\n"
            "pano-a,48.10000000,-122.50000000,2021,3,,area-metadata,success,\n"
            "\"x,\"\"y\"\"\",0.00000000,0.00000000,,,,area-metadata,success,\"line\nbreak\"\n"
            "pano-a,48.10000000,-122.50000000,2021,3,,area-metadata,success,\n");
  EXPECT_EQ(area_selection_reply(*outcome),
            json::Value({{"count", 3}, {"csv", outcome->csv.string()}, {"txt", outcome->txt.string()}}));

  // The same second again replaces the files; a destination ending in .txt names the table .csv.
  request.rows.resize(1);
  // One row is left after the resize. A list of a single line then shows that the old file was
  // replaced and not appended to.
  ASSERT_TRUE(export_area_selection(request, now));
  EXPECT_EQ(read(outcome->txt), "pano-a\n");
  // A given destination overrides the stamped name for both files: the list keeps mine.txt and the
  // table takes the same stem.
  request.destination_path = (dir_ / "mine.txt").string();
  auto chosen = export_area_selection(request, now);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->csv, dir_ / "mine.csv");
  EXPECT_EQ(read("mine.txt"), "pano-a\n");
}

TEST_F(AreaSelectionExport, RefusesWithoutWritingAnything) {
  // Apart from its one flaw a case is a valid request, so the message can be put down to that
  // flaw.
  struct Case {
    std::string output_path;
    std::optional<std::string> destination;
    std::vector<protocol::AreaSelectionExportRow> rows;
    std::string error;
  } cases[] = {
      {"", std::nullopt, {row("a", 0, 0)}, "Area result path has no parent directory."},
      {"/", std::nullopt, {row("a", 0, 0)}, "Area result path has no parent directory."},
      {"result.json",
       std::nullopt,
       {row("a", 0, 0)},
       R"(Output directory does not exist: no folder in "result.json"; give the full path on the server)"},
      {(dir_ / "gone/r.json").string(),
       std::nullopt,
       {row("a", 0, 0)},
       "Output directory does not exist: " + (dir_ / "gone").string()},
      {(dir_ / "r.json").string(), std::nullopt, {row(" ", 0, 0)}, "No panoids are available for export."},
      {(dir_ / "r.json").string(), std::nullopt, {}, "No panoids are available for export."},
      {(dir_ / "r.json").string(),
       (dir_ / "gone/x.csv").string(),
       {row("a", 0, 0)},
       "Export directory does not exist: " + (dir_ / "gone").string()},
      {(dir_ / "r.json").string(),
       "x.csv",
       {row("a", 0, 0)},
       R"(Export directory does not exist: no folder in "x.csv"; give the full path on the server)"},
      {(dir_ / "r.json").string(), "/", {row("a", 0, 0)}, "Export path has no parent directory."},
  };
  for (const auto& c : cases) {
    auto outcome = export_area_selection({c.output_path, c.destination, c.rows}, now);
    EXPECT_EQ(outcome ? "ok" : outcome.error().message(), c.error) << c.output_path;
  }
  // Looking after the last case also finds a file left by an earlier one, and shows that the
  // missing folder "gone" was not created.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
}  // namespace garvik::commands
