/*
 * Checks the paged dataset browser against real files: each test writes a manifest into a
 * temporary folder, calls browse_dataset_page and compares the answer. Page rows carry their
 * position in the manifest, so the tests can tell which rows passed a filter or fell on a page.
 * Files must be in place before the call they are meant to affect, and a change on disk shows up
 * in the next call.
 */
#include "commands/dataset_browse.h"

#include <gtest/gtest.h>

#include "commands/testing/dataset_fixture.h"

namespace garvik::commands {
namespace {

namespace fs = std::filesystem;
using DatasetBrowse = testing::TempDirTest;
using namespace std::string_literals;

// The defaults ask for the first page, unfiltered, at 25 rows, which is the smallest page size the
// browser uses.
protocol::DatasetBrowseRequest request_for(const fs::path& manifest, protocol::DatasetFilter filter = {}, std::uint64_t page = 1,
                                 std::uint64_t page_size = 25) {
  return {manifest.string(), std::move(filter), page, page_size};
}

// Collects zero-based manifest positions, not positions on the page: the first row of page 2 at 25
// rows a page has index 25.
std::vector<std::uint64_t> indexes(const protocol::DatasetBrowseResponse& response) {
  std::vector<std::uint64_t> out;
  for (const auto& row : response.rows) out.push_back(row.index);
  return out;
}

TEST_F(DatasetBrowse, CountsAndRowFactsOfAFinishedDownload) {
  const fs::path manifest = testing::put_six_row_dataset(dir_);
  auto page = browse_dataset_page(request_for(manifest));
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->manifest_path, manifest.string());
  EXPECT_EQ(page->output_dir, dir_.string());
  EXPECT_EQ(page->run_summary_path, std::nullopt);
  EXPECT_EQ(page->total_rows, 6u);
  EXPECT_EQ(page->filtered_rows, 6u);
  // The five status counts add up to the 6 rows (2 + 1 + 1 + 1 + 1). missing_files overlaps them,
  // as row 5 also counts under its status. The depth counts add up to only 3 because rows 2 to 4
  // have a blank depth status.
  EXPECT_EQ(page->counts, (protocol::DatasetCounts{.success = 2, .existing = 1, .failed = 1, .no_metadata = 1,
                                         .no_streetview = 1, .missing_files = 1, .depth_saved = 1,
                                         .depth_missing = 1, .depth_error = 0, .depth_disabled = 1}));
  ASSERT_EQ(page->rows.size(), 6u);

  const auto rows = testing::six_dataset_rows();
  const protocol::DatasetRow& named = page->rows[0];
  EXPECT_EQ(named.filename, rows[0].filename);
  EXPECT_EQ(named.absolute_path, (dir_ / rows[0].filename).string());
  EXPECT_TRUE(named.exists);
  EXPECT_EQ(named.file_size, fs::file_size(dir_ / rows[0].filename));
  EXPECT_EQ(named.expected_width, 64u);
  EXPECT_EQ(named.actual_width, 64u);
  EXPECT_EQ(named.actual_height, 32u);
  EXPECT_EQ(named.depth_map_path, (dir_ / rows[0].depth_map_path).string());
  EXPECT_TRUE(named.depth_map_exists);
  EXPECT_EQ(named.lat, "48.1");

  const protocol::DatasetRow& walked = page->rows[1];  // no file name: found by the walk, named relative to the folder
  // The upper-case extension also shows that the walk ignores letter case there.
  EXPECT_EQ(walked.filename, "sub/x_" + std::string(22, 'B') + "_y.JPG");
  EXPECT_TRUE(walked.exists);
  EXPECT_EQ(walked.actual_width, 16u);
  // The manifest's width and the width read from the file differ on purpose (512 and 16), so
  // swapping the two sources would fail here.
  EXPECT_EQ(walked.expected_width, 512u);
  EXPECT_EQ(walked.expected_height, std::nullopt);  // "256 px"
  EXPECT_EQ(walked.depth_map_path, "");
  EXPECT_FALSE(walked.depth_map_exists);

  const protocol::DatasetRow& failed = page->rows[2];  // no file name and nothing found
  EXPECT_EQ(failed.absolute_path, "");
  EXPECT_EQ(failed.filename, "");
  EXPECT_FALSE(failed.exists);
  EXPECT_EQ(failed.file_size, std::nullopt);
  EXPECT_EQ(failed.failure_category, "tile_error");

  // Row 5 names a file that is not on disk, so the facts read from the file stay unset instead of
  // becoming zero.
  const protocol::DatasetRow& gone = page->rows[5];
  EXPECT_FALSE(gone.exists);
  EXPECT_EQ(gone.file_size, std::nullopt);
  EXPECT_EQ(gone.actual_width, std::nullopt);

  // Nothing is kept from the first call: the second one finds the new run summary and counts row 0
  // as missing next to row 5, which takes missing_files from 1 to 2.
  put("download_run_summary.json", "{}");
  fs::remove(dir_ / rows[0].filename);
  page = browse_dataset_page(request_for(manifest));
  EXPECT_EQ(page->run_summary_path, (dir_ / "download_run_summary.json").string());
  EXPECT_EQ(page->counts.missing_files, 2u);
  EXPECT_EQ(indexes(*browse_dataset_page(request_for(manifest, {"", "", "", true}))),
            (std::vector<std::uint64_t>{0, 5}));
}

TEST_F(DatasetBrowse, Filters) {
  const fs::path manifest = testing::put_six_row_dataset(dir_);
  // The filter members are, in order, the text query, the status, the depth status and the
  // missing-files switch; all that are set must hold. The status "failed" takes in rows 2, 3 and
  // 4, also those counted as no_metadata and no_streetview, and is matched by exact case. The
  // query is trimmed and ignores case. The missing-files switch leaves out failed rows, which is
  // why "failed" with the switch on gives nothing.
  struct Case {
    protocol::DatasetFilter filter;
    std::vector<std::uint64_t> rows;
  } cases[] = {
      {{}, {0, 1, 2, 3, 4, 5}},
      {{"", "all", "", false}, {0, 1, 2, 3, 4, 5}},
      {{"", "failed", "", false}, {2, 3, 4}},
      {{"", "FAILED", "", false}, {}},
      {{"", " all", "", false}, {}},  // not trimmed: compared as a status
      {{"", "no_metadata", "", false}, {3}},
      {{"", "", "saved", false}, {0}},
      {{"", "", "all", false}, {0, 1, 2, 3, 4, 5}},
      {{"  HTTP 500, INTERNAL ", "", "", false}, {2}},
      {{"1 2", "", "", false}, {0}},  // across the lat and lon columns
      {{"aaaa", "", "", false}, {0}},
      {{"2019-05_", "", "", false}, {0}},  // inside the file name
      {{"", "", "", true}, {5}},
      {{"", "failed", "", true}, {}},
      {{"tile_error", "failed", "", false}, {2}},
  };
  for (const auto& c : cases) {
    auto page = browse_dataset_page(request_for(manifest, c.filter));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(indexes(*page), c.rows) << "query '" << c.filter.query << "' status '" << c.filter.status << "'";
    EXPECT_EQ(page->filtered_rows, c.rows.size());
    // Holds for the empty results too: no match still makes one page.
    EXPECT_EQ(page->page_count, 1u);
    EXPECT_EQ(page->counts.success, 2u);  // counts ignore the filter
  }
}

TEST_F(DatasetBrowse, PagesAreClampedAndPageSizesKeptWithin25To200) {
  std::vector<core::ManifestRow> rows;
  for (int i = 0; i < 60; ++i) rows.push_back(core::build_failure_row(fmt::format("ID{:03}", i), "failed", 3, "x"));
  const fs::path manifest = put("download_manifest.csv", testing::manifest_text(rows));
  // Each case gives the page and size asked for, then the page, size and page count used, then the
  // first index and the row count. 60 rows at 25 make 3 pages, so page 99 becomes page 3, which
  // starts at index 50 and holds 10 rows. Size 500 is cut to 200, all 60 rows fit on one page, and
  // page 5 becomes page 1.
  struct Case {
    std::uint64_t page, page_size;
    std::uint64_t used_page, used_size, page_count;
    std::uint64_t first, count;
  } cases[] = {
      {0, 0, 1, 25, 3, 0, 25},   {1, 10, 1, 25, 3, 0, 25},  {2, 25, 2, 25, 3, 25, 25},
      {99, 25, 3, 25, 3, 50, 10}, {2, 26, 2, 26, 3, 26, 26}, {5, 500, 1, 200, 1, 0, 60},
  };
  for (const auto& c : cases) {
    auto page = browse_dataset_page(request_for(manifest, {}, c.page, c.page_size));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->page, c.used_page) << c.page << "/" << c.page_size;
    EXPECT_EQ(page->page_size, c.used_size) << c.page << "/" << c.page_size;
    EXPECT_EQ(page->page_count, c.page_count) << c.page << "/" << c.page_size;
    // This one has to stop the test, because front() on an empty list is undefined.
    ASSERT_EQ(page->rows.size(), c.count) << c.page << "/" << c.page_size;
    EXPECT_EQ(page->rows.front().index, c.first) << c.page << "/" << c.page_size;
  }

  // Nothing passes: one empty page, counts still over the whole manifest.
  auto none = browse_dataset_page(request_for(manifest, {"", "success", "", false}, 7, 50));
  EXPECT_EQ(none->filtered_rows, 0u);
  EXPECT_EQ(none->page_count, 1u);
  EXPECT_EQ(none->page, 1u);
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(none->counts.failed, 60u);

  // A manifest without any records is a valid dataset with zero counts, not an error.
  const fs::path empty = put("empty/download_manifest.csv", testing::manifest_text({}));
  auto nothing = browse_dataset_page(request_for(empty));
  EXPECT_EQ(nothing->total_rows, 0u);
  EXPECT_EQ(nothing->page_count, 1u);
  EXPECT_EQ(nothing->counts, protocol::DatasetCounts{});
}

TEST_F(DatasetBrowse, ImageSizeComesFromAHeaderOfTheFormatTheExtensionNames) {
  const auto png = testing::png_of(testing::test_image(12, 6));
  const auto jpeg = testing::jpeg_of(testing::test_image(10, 5));
  // The s suffix keeps the zero bytes inside the string; built from the plain literal it would end
  // at the first one, after five characters.
  std::string webp = "RIFF\x40\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\x13\0\0\x09\0\0"s;
  put("a.png", png);
  put("b.jpg", png);  // PNG bytes under a JPEG name
  put("c.webp", webp);
  put("d.gif", jpeg);
  // A folder with an image's name: the path exists, but it must not pass for an image file.
  fs::create_directories(dir_ / "e.jpg");
  std::vector<core::ManifestRow> rows;
  for (const char* name : {"a.png", "b.jpg", "c.webp", "d.gif", "e.jpg"}) {
    rows.push_back(core::build_status_row(name, "success", 3, ""));
    // With a file name set, each row resolves by name and does not depend on the walk.
    rows.back().filename = name;
  }
  const fs::path manifest = put("download_manifest.csv", testing::manifest_text(rows));
  auto page = browse_dataset_page(request_for(manifest));
  ASSERT_TRUE(page.has_value());
  std::vector<std::string> sizes;
  for (const auto& row : page->rows) {
    // An unset size prints as 0, so "true 0 0" means the file is there but no size could be read
    // from it.
    sizes.push_back(fmt::format("{} {} {}", row.exists, row.actual_width.value_or(0), row.actual_height.value_or(0)));
  }
  // b.jpg has no size because its extension picks the JPEG reader, which finds PNG bytes. d.gif
  // has none although its bytes are a JPEG, since its extension is not one that is read.
  EXPECT_EQ(sizes, (std::vector<std::string>{"true 12 6", "true 0 0", "true 20 10", "true 0 0", "false 0 0"}));
  EXPECT_TRUE(page->rows[4].file_size.has_value());  // a folder has a size but is no file
  EXPECT_EQ(page->counts.missing_files, 1u);
}

// Errors from checking and loading the manifest must reach the caller of the browser with their
// own text.
TEST_F(DatasetBrowse, ManifestErrorsAreTheAnswer) {
  put("bad/download_manifest.csv", "panoid,status\nP1\n");
  EXPECT_EQ(browse_dataset_page(request_for("   ")).error().message(), "Manifest path is empty.");
  EXPECT_EQ(browse_dataset_page(request_for(dir_)).error().message(), "Manifest path is not a file: " + dir_.string());
  auto bad = browse_dataset_page(request_for(dir_ / "bad/download_manifest.csv"));
  ASSERT_FALSE(bad.has_value());
  // The record has one field under a two-column header, and the message must say which record is
  // at fault.
  EXPECT_NE(bad.error().message().find("record 1"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace garvik::commands
