/*
 * Runs the selection export on real files in a temporary folder and checks the content of both
 * files, their names, and the cases in which it must refuse to write. The clock is fixed, so the
 * default names are predictable. The refusal tests also look at the folder afterwards, because an
 * error message alone would not show that nothing was written.
 */
#include "commands/dataset_export.h"

#include <gtest/gtest.h>

#include "commands/testing/dataset_fixture.h"

namespace garvik::commands {
namespace {

namespace fs = std::filesystem;
using DatasetExport = testing::TempDirTest;

// 2026-01-02 03:04:05 UTC
const auto fixed_now = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));

// Without a destination the export picks its own file names beside the manifest.
protocol::DatasetSelectionExportRequest export_of(const fs::path& manifest, protocol::DatasetFilter filter,
                                        std::optional<std::string> destination = std::nullopt) {
  return {manifest.string(), std::move(filter), std::move(destination)};
}

TEST_F(DatasetExport, WritesTheIdListAndTheTableOfTheSelectedRows) {
  auto rows = testing::six_dataset_rows();
  rows[3].panoid = "  ";  // a blank id is counted and listed in the table, not in the id list
  fs::path manifest = put("download_manifest.csv", testing::manifest_text(rows));
  // The content need not be a real image, since the export only asks whether the path exists.
  put(rows[0].filename, "jpeg");
  put("sub/x_" + std::string(22, 'B') + "_y.jpg", "jpeg");
  // An earlier export under the same name must be replaced, not refused.
  put("out.csv", "an older export");

  // The extension .data is dropped: the two files become out.csv and out.txt.
  auto done = write_dataset_selection(export_of(manifest, {"", "failed", "", false}, dir_.string() + "/out.data"),
                                       fixed_now);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->count, 3u);
  EXPECT_EQ(done->csv, (dir_ / "out.csv").string());
  EXPECT_EQ(done->txt, (dir_ / "out.txt").string());
  // Rows 2, 3 and 4 are selected, but row 3 has a blank id, so only C and E are listed.
  EXPECT_EQ(read("out.txt"), std::string(22, 'C') + "\n" + std::string(22, 'E') + "\n");
  const std::string header =
      "provider,source_id,captured_at,image_type,sequence_id,metadata_path,panoid,status,lat,lon,year,month,"
      "filename,absolutePath,exists,failureCategory,depthMapStatus\n";
  // Row 3 keeps its D id under source_id, as only panoid was blanked, and the two spaces of panoid
  // are written untrimmed.
  EXPECT_EQ(read("out.csv"), header +
                                 "google,CCCCCCCCCCCCCCCCCCCCCC,,,,,CCCCCCCCCCCCCCCCCCCCCC,failed,,,,,,,false,tile_error,\n"
                                 "google,DDDDDDDDDDDDDDDDDDDDDD,,,,,  ,no_metadata,,,,,,,false,no_metadata,\n"
                                 "google,EEEEEEEEEEEEEEEEEEEEEE,,,,,EEEEEEEEEEEEEEEEEEEEEE,no_streetview,,,,,,,false,"
                                 "no_streetview,\n");

  // Rows with files: the named one, the one found by the walk, and the one whose file is gone.
  done = write_dataset_selection(export_of(manifest, {"", "", "", false},
                                            dir_.string() + "/images.CSV"),
                                  fixed_now);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->count, 6u);
  // The table keeps the upper-case extension it was asked for, while the list beside it is named
  // images.txt.
  const std::string table = read("images.CSV");
  // The file name contains a comma, so both it and the path built from it must be quoted.
  EXPECT_NE(table.find("\"img/48.1,2.3_2019-05_" + std::string(22, 'A') + "_d10_z3.jpg\",\"" + dir_.string() +
                       "/img/48.1,2.3_2019-05_" + std::string(22, 'A') + "_d10_z3.jpg\",true,,saved\n"),
            std::string::npos)
      << table;
  // The comma before the path closes an empty filename column: a file found by the walk fills in
  // the path but not the name.
  EXPECT_NE(table.find("," + dir_.string() + "/sub/x_" + std::string(22, 'B') + "_y.jpg,true,,disabled\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find(",gone.jpg," + dir_.string() + "/gone.jpg,false,,missing\n"), std::string::npos) << table;
  // Six rows were counted, but five ids are listed, again because of the blank one.
  EXPECT_EQ(read("images.txt"), std::string(22, 'A') + "\n" + std::string(22, 'B') + "\n" + std::string(22, 'C') +
                                    "\n" + std::string(22, 'E') + "\n" + std::string(22, 'F') + "\n");
}

TEST_F(DatasetExport, DefaultNamesBesideTheManifestAndNothingWrittenWithoutRows) {
  const fs::path manifest = testing::put_six_row_dataset(dir_);
  // A destination of only spaces works like none at all. The missing-files switch leaves row 5
  // alone, hence the single F id.
  auto done = write_dataset_selection(export_of(manifest, {"", "", "", true}, " "), fixed_now);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->csv, (dir_ / "dataset-selection-20260102-030405.csv").string());
  EXPECT_EQ(read("dataset-selection-20260102-030405.txt"), std::string(22, 'F') + "\n");

  // Removes the successful export, so that the listing at the end shows only what the failing
  // calls leave behind.
  fs::remove(dir_ / "dataset-selection-20260102-030405.csv");
  fs::remove(dir_ / "dataset-selection-20260102-030405.txt");
  auto none = write_dataset_selection(export_of(manifest, {"", "cancelled", "", false}), fixed_now);
  EXPECT_EQ(none.error().message(), "No dataset rows match the current filters.");
  // The empty filter selects every row here, so the error can only come from the destination.
  auto missing_folder = write_dataset_selection(export_of(manifest, {}, dir_.string() + "/no/out.csv"), fixed_now);
  EXPECT_EQ(missing_folder.error().message(), "Export directory does not exist: " + dir_.string() + "/no");
  // A bare file name is refused rather than written relative to the process's working directory.
  auto bare = write_dataset_selection(export_of(manifest, {}, "out.csv"), fixed_now);
  EXPECT_EQ(bare.error().message(), R"(Export directory does not exist: no folder in "out.csv"; give the full path on the server)");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"download_manifest.csv", "img", "sub"}));
}

TEST_F(DatasetExport, NeverReplacesTheManifestOrAnotherJobFile) {
  const fs::path manifest = testing::put_six_row_dataset(dir_);
  const std::string before = read("download_manifest.csv");
  put("failed_panoids.txt", "CCCC\n");
  // A manifest whose name is on no list of record files, so the last case can only be refused by
  // file identity.
  put("other/source.csv", "panoid,status\nP1,success\n");
  // The hard link shares the manifest's inode, while the symbolic link has to be followed to reach
  // it.
  fs::create_hard_link(manifest, dir_ / "other/hard.csv");
  fs::create_symlink(manifest, dir_ / "other/link.csv");
  put("other/.garvik/tasks/job.checkpoint.json", "{}");
  // Here only the companion file is a problem: asking for cp.csv also means writing cp.txt, which
  // leads to a checkpoint.
  fs::create_symlink(dir_ / "other/.garvik/tasks/job.checkpoint.json", dir_ / "other/cp.txt");

  const std::string d = dir_.string();
  // The last member is the path the message must name. It can be the companion of the requested
  // one: failed_panoids.csv is refused because of failed_panoids.txt.
  struct Case {
    std::string manifest, destination, refused;
  } cases[] = {
      {manifest.string(), manifest.string(), manifest.string()},
      {manifest.string(), d + "/download_manifest", d + "/download_manifest.csv"},
      {manifest.string(), d + "/failed_panoids.csv", d + "/failed_panoids.txt"},
      {manifest.string(), d + "/other/hard.csv", d + "/other/hard.csv"},
      {manifest.string(), d + "/other/link.csv", d + "/other/link.csv"},
      {manifest.string(), d + "/other/cp.csv", d + "/other/cp.txt"},
      {d + "/other/source.csv", d + "/other/source.csv", d + "/other/source.csv"},
  };
  for (const auto& c : cases) {
    auto done = write_dataset_selection(export_of(c.manifest, {}, c.destination), fixed_now);
    ASSERT_FALSE(done.has_value()) << c.destination;
    EXPECT_EQ(done.error().message(), "Export path would replace a job file: " + c.refused);
  }
  EXPECT_EQ(read("download_manifest.csv"), before);
  EXPECT_EQ(read("failed_panoids.txt"), "CCCC\n");
  EXPECT_EQ(read("other/.garvik/tasks/job.checkpoint.json"), "{}");
  // download_manifest.txt would be allowed by itself; it must be absent because both targets are
  // checked before either is written.
  EXPECT_FALSE(fs::exists(dir_ / "download_manifest.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "other/cp.csv"));
}

}  // namespace
}  // namespace garvik::commands
