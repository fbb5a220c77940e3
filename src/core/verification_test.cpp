/*
 * Runs verify_downloads on real files in a temporary folder and compares the returned report, and
 * the JSON file written beside the manifest, with known outcomes. The tests put images and a CSV
 * manifest in the folder, then pass the manifest's path and a flag that decides whether the report
 * file is written. A file that reads back as "<missing>" does not exist, which is how the tests
 * show that nothing was written.
 */
#include "core/verification.h"

#include <map>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/images.h"
#include "core/testing/temp_dir.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace garvik::core {
namespace {

using Verification = testing::TempDirTest;
using testing::jpeg_of;
using testing::png_of;
using testing::test_image;

// Rows p1 to p9 and p13 are checked. The others leave no trace in the report: p10 because the
// status match is case-sensitive, p11 because it failed, p12 because its filename is only blanks.
TEST_F(Verification, OutcomesPerRow) {
  put("valid.jpg", jpeg_of(test_image(64, 32)));
  put("wrong_size.jpg", jpeg_of(test_image(64, 32)));
  put("flat.png", png_of(test_image(16, 8, true)));
  auto almost = test_image(16, 8, true, 100);
  // Three bytes make a pixel, so index 15 is the red of pixel 5. This single difference is enough
  // to make p5 valid where the wholly flat p4 is near blank.
  almost.row(3)[3 * 5] = 104;  // one red value 4 above the rest
  put("almost_flat.png", png_of(almost));
  put("one.png", png_of(test_image(1, 1, true)));
  put("random.jpg", std::string(200, '\x42'));
  std::string cut = jpeg_of(test_image(64, 32));
  // The first half still holds the header, so p8 gets past the header step and fails in the full
  // decode, while the 200 equal bytes of random.jpg fail at the header.
  put("cut.jpg", cut.substr(0, cut.size() / 2));
  put("spaced.jpg", jpeg_of(test_image(8, 8)));
  put("png_named.jpg", png_of(test_image(8, 8)));
  // The +32 of p3 must be read as 32. p9 gives a width of 4096 but no height, and its 8x8 image
  // must still be valid: one side alone causes no mismatch.
  put("download_manifest.csv",
      "panoid,status,filename,width,height,extra\n"
      "p1,success,valid.jpg,64,32,\n"
      "p2,exists,absent.jpg,,,\n"
      "p3,success,wrong_size.jpg,128,+32,\n"
      "p4,success,flat.png,,,\n"
      "p5,success,almost_flat.png,16,8,\n"
      "p6,success,one.png,1,1,\n"
      "p7,success,random.jpg,,,\n"
      "p8,success,cut.jpg,64,32,\n"
      "p9,success, spaced.jpg ,4096,,\n"
      "p10,Success,valid.jpg,,,\n"
      "p11,failed,valid.jpg,,,\n"
      "p12,success,  ,,,\n"
      "p13,success,png_named.jpg,,,\n");
  auto report = verify_downloads(dir_ / "download_manifest.csv", true);
  ASSERT_TRUE(report) << report.error().message();
  std::vector<std::string> got;
  for (const auto& row : report->rows) got.push_back(row.panoid + ":" + row.status + ":" + row.message);
  EXPECT_EQ(got[0], "p1:valid:");
  EXPECT_EQ(got[1], "p2:missing:missing file");
  EXPECT_EQ(got[2], "p3:dimension_mismatch:dimension mismatch: expected 128x32, got 64x32");
  EXPECT_EQ(got[3], "p4:near_blank:near-blank image");
  EXPECT_EQ(got[4], "p5:valid:");
  EXPECT_EQ(got[5], "p6:valid:");
  EXPECT_TRUE(got[6].starts_with("p7:corrupt:header decode failed: ")) << got[6];
  EXPECT_TRUE(got[7].starts_with("p8:corrupt:decode failed: ")) << got[7];
  EXPECT_EQ(got[8], "p9:valid:");
  // p13 is a whole PNG under a .jpg name; PNG content passes under a .png name, as p5 shows.
  EXPECT_TRUE(got[9].starts_with("p13:corrupt:decode failed: ")) << got[9];
  EXPECT_EQ(report->rows.size(), 10u);
  EXPECT_EQ(report->checked, 10u);
  // Valid are p1, p5, p6 and p9, corrupt are p7, p8 and p13; with one row for each of the other
  // three outcomes the counts add up to 10.
  EXPECT_EQ(report->valid, 4u);
  EXPECT_EQ(report->missing, 1u);
  EXPECT_EQ(report->dimension_mismatch, 1u);
  EXPECT_EQ(report->near_blank, 1u);
  EXPECT_EQ(report->corrupt, 3u);
  EXPECT_EQ(report->rows[0].actual_width, 64u);
  EXPECT_GT(*report->rows[0].file_size, 0u);
  EXPECT_EQ(report->rows[1].actual_width, std::nullopt);
  // The blanks are ignored when the file is looked up, but the report keeps the name as the
  // manifest gave it.
  EXPECT_EQ(report->rows[8].filename, " spaced.jpg ");
  EXPECT_EQ(report->rows[8].expected_width, 4096u);
  EXPECT_EQ(report->rows[8].expected_height, std::nullopt);

  auto written = platform::json::parse_value(read("download_verification_report.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["exportedPath"], (dir_ / "download_verification_report.json").string());
  EXPECT_EQ(report->exported_path, (dir_ / "download_verification_report.json").string());
}

TEST_F(Verification, ManyRowsKeepManifestOrderAndReportProgress) {
  put("valid.jpg", jpeg_of(test_image(64, 32)));
  put("flat.png", png_of(test_image(16, 8, true)));
  std::string cut = jpeg_of(test_image(64, 32));
  put("cut.jpg", cut.substr(0, cut.size() / 2));
  // file, expected width, outcome
  const std::tuple<std::string, std::string, std::string> kinds[] = {
      {"valid.jpg", "64", "valid"},         {"absent.jpg", "64", "missing"}, {"valid.jpg", "65", "dimension_mismatch"},
      {"flat.png", "16", "near_blank"},     {"cut.jpg", "64", "corrupt"},
  };
  constexpr int rows = 300;
  std::string manifest = "panoid,status,filename,width,height\n";
  for (int i = 0; i < rows; ++i) {
    // Rows 0 to 4 take kinds 0, 2, 4, 1 and 3, and the pattern shifts every 11 rows: row 11 takes
    // (77 + 1) % 5 = 3 instead of 2. Neighbouring rows always differ in kind, so a result stored
    // one place off would show. The checking loop below must use the same formula.
    const auto& [file, width, outcome] = kinds[(i * 7 + i / 11) % 5];
    manifest += fmt::format("p{},success,{},{},{}\n", i, file, width, file == "flat.png" ? 8 : 32);
  }
  put("download_manifest.csv", manifest);

  VerificationProgress progress;
  auto report = verify_downloads(dir_ / "download_manifest.csv", true, &progress);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->rows.size(), std::size_t{rows});
  std::map<std::string, std::uint64_t> counts;
  for (int i = 0; i < rows; ++i) {
    const auto& expected = std::get<2>(kinds[(i * 7 + i / 11) % 5]);
    EXPECT_EQ(report->rows[i].panoid, fmt::format("p{}", i));
    EXPECT_EQ(report->rows[i].status, expected) << i;
    ++counts[expected];
  }
  EXPECT_EQ(report->checked, std::uint64_t{rows});
  EXPECT_EQ(report->valid, counts["valid"]);
  EXPECT_EQ(report->missing, counts["missing"]);
  EXPECT_EQ(report->dimension_mismatch, counts["dimension_mismatch"]);
  EXPECT_EQ(report->near_blank, counts["near_blank"]);
  EXPECT_EQ(report->corrupt, counts["corrupt"]);
  EXPECT_EQ(progress.total, std::uint64_t{rows});
  EXPECT_EQ(progress.checked, std::uint64_t{rows});
  EXPECT_EQ(read("download_verification_report.json"), platform::json::write_pretty(*report));
}

TEST_F(Verification, ABareManifestNameIsReadAndReportedInTheWorkingFolder) {
  put("a.jpg", jpeg_of(test_image(8, 8)));
  put("m.csv", "panoid,status,filename,width,height\np1,success,a.jpg,8,8\n");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto report = verify_downloads("m.csv", true);
  // Restored before the assertion, since a failing ASSERT leaves the function at once and would
  // strand later tests in this folder.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->valid, 1u);
  EXPECT_EQ(report->exported_path, "download_verification_report.json");
  EXPECT_NE(read("download_verification_report.json"), "<missing>");
}

// Records count from the header as 0 and bytes from the start of the file: the header line's 23
// bytes and the 17 of p1 put the bad record at byte 40. The good row before it does not lead to a
// partial report.
TEST_F(Verification, BadRecordsFailTheWholeCallAndWriteNothing) {
  put("a.jpg", jpeg_of(test_image(8, 8)));
  put("m.csv", "panoid,status,filename\np1,success,a.jpg\np2,success,a.jpg,extra\n");
  auto report = verify_downloads(dir_ / "m.csv", true);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(),
            "CSV error: record 2 (line: 3, byte: 40): found record with 4 fields, but the previous record has 3 fields");
  EXPECT_EQ(read("download_verification_report.json"), "<missing>");

  put("dup.csv", "panoid,filename,panoid\np1,a.jpg,p1\n");
  EXPECT_EQ(verify_downloads(dir_ / "dup.csv", false).error().message(),
            "CSV deserialize error: record 1 (line: 2, byte: 23): duplicate field `panoid`");

  auto missing = verify_downloads(dir_ / "nope.csv", false);
  EXPECT_EQ(missing.error().message(), "failed to read manifest " + (dir_ / "nope.csv").string());
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

// Rows that failed or were cancelled are not checked, and a manifest of only such rows is a
// success with zero counts, not an error.
TEST_F(Verification, NothingToCheckStillWritesAZeroReportUnlessAskedNot) {
  put("download_manifest.csv", "panoid,status,filename\np1,failed,a.jpg\np2,cancelled,b.jpg\n");
  auto quiet = verify_downloads(dir_ / "download_manifest.csv", false);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->checked, 0u);
  EXPECT_EQ(quiet->exported_path, std::nullopt);
  EXPECT_EQ(read("download_verification_report.json"), "<missing>");
  ASSERT_TRUE(verify_downloads(dir_ / "download_manifest.csv", true));
  EXPECT_NE(read("download_verification_report.json").find("\"checked\": 0"), std::string::npos);
}

}  // namespace
}  // namespace garvik::core
