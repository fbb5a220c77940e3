/*
 * Checks how image files are matched to manifest rows, using real files and links in a temporary
 * folder. The first two tests build a manifest in memory with manifest_of, index the folder and
 * compare the path and text forms of the answer row by row. The last two call WantedIds and
 * walk_dataset_dir directly, where the removal of found ids and the image limit can be seen on
 * their own.
 */
#include "commands/dataset_index.h"

#include <gtest/gtest.h>

#include "commands/testing/dataset_fixture.h"

namespace garvik::commands {
namespace {

namespace fs = std::filesystem;
using DatasetIndex = testing::TempDirTest;

// A row gives panoid, status and filename in that order; the other 24 cells stay empty. append
// copies the text, so the views need to last only until it returns.
DatasetManifest manifest_of(const std::vector<std::array<std::string_view, 3>>& rows) {
  DatasetManifest manifest;
  for (const auto& [panoid, status, filename] : rows) {
    std::array<std::string_view, manifest_column_count> cells{};
    cells[static_cast<std::size_t>(ManifestColumn::panoid)] = panoid;
    cells[static_cast<std::size_t>(ManifestColumn::status)] = status;
    cells[static_cast<std::size_t>(ManifestColumn::filename)] = filename;
    EXPECT_TRUE(manifest.append(cells));
  }
  return manifest;
}

TEST_F(DatasetIndex, WalkFindsImagesByIdInTheirStem) {
  const fs::path ds = dir_ / "ds";
  put("ds/a/2019-05_ID_LONG_d10_z3.jpg", "x");
  put("ds/a/b/ID_ALONE.WebP", "x");
  put("ds/ID_UPPER.JPEG", "x");
  put("ds/ID_GIF.gif", "x");
  put("ds/ID_TIF.tif", "x");
  // Links to images outside the folder, one to a file and one to a folder, are neither matched nor entered.
  put("outside/ID_LINKED.png", "x");
  put("outside/ID_VIA_DIR.jpg", "x");
  fs::create_symlink(dir_ / "outside/ID_LINKED.png", ds / "ID_LINKED.png");
  fs::create_directory_symlink(dir_ / "outside", ds / "linked");

  const auto manifest = manifest_of({
      {" ID_LONG ", "success", ""},
      {"ID_ALONE", "exists", "  "},
      {"ID_UPPER", "success", ""},
      {"ID_GIF", "success", ""},
      {"ID_TIF", "exists", ""},
      {"ID_LINKED", "success", ""},
      {"ID_VIA_DIR", "success", ""},
      {"ID_ALONE", "failed", ""},  // no walk of its own, but served by the row above
      {"ID_NAMED", "success", "x/named.jpg"},
  });
  const auto index = index_dataset_files(manifest, ds);
  std::vector<std::string> resolved;
  // A row without a file resolves to the empty path, which appears as empty text in the expected
  // list.
  for (std::size_t row = 0; row < manifest.size(); ++row) {
    resolved.push_back(resolve_dataset_image_path(index, manifest, row).lexically_relative(ds).string());
  }
  EXPECT_EQ(resolved, (std::vector<std::string>{"a/2019-05_ID_LONG_d10_z3.jpg", "a/b/ID_ALONE.WebP", "ID_UPPER.JPEG",
                                                "", "", "", "", "a/b/ID_ALONE.WebP", "x/named.jpg"}));
  // Nine rows lead to three found files: ID_ALONE is wanted once although two rows name it, and
  // ID_NAMED brings its own file name.
  EXPECT_EQ(index.images.size(), 3u);
  std::string text;
  // The same string is reused for every row, so this also shows that a path left by one row is
  // replaced, even when the next answer is empty.
  for (std::size_t row = 0; row < manifest.size(); ++row) {
    resolve_dataset_image_text(index, manifest, row, text);
    EXPECT_EQ(text, resolve_dataset_image_path(index, manifest, row).native());
  }
}

TEST_F(DatasetIndex, RowsWithFileNamesNeedNoWalkAndAbsoluteNamesStandAlone) {
  put("ID.jpg", "x");
  const auto manifest = manifest_of({{"ID", "success", "named.jpg"}, {"ID", "exists", "/abs/file.png"}});
  const auto index = index_dataset_files(manifest, dir_);
  // ID.jpg would match the id, so an empty map shows that no walk took place.
  EXPECT_TRUE(index.images.empty());
  EXPECT_EQ(resolve_dataset_image_path(index, manifest, 0), dir_ / "named.jpg");
  EXPECT_EQ(resolve_dataset_image_path(index, manifest, 1), fs::path("/abs/file.png"));

  // The text form joins as paths do, whatever the folder looks like.
  std::string text;
  // "rel" and "rel/" must both give "rel/named.jpg", the empty folder plain "named.jpg", and "/" a
  // single leading slash.
  for (const char* folder : {"", "/", "rel", "rel/", "/abs/folder"}) {
    const DatasetImageIndex other{folder, {}};
    for (std::size_t row = 0; row < manifest.size(); ++row) {
      resolve_dataset_image_text(other, manifest, row, text);
      EXPECT_EQ(text, resolve_dataset_image_path(other, manifest, row).native()) << folder;
    }
  }
}

TEST(WantedIds, TakesEveryIdFoundInATextOnce) {
  WantedIds wanted;
  for (std::string_view id : {"ABC", "BCD", "ABCDE", "XYZ", "Q", "", "ABC"}) wanted.add(id);
  // Seven adds leave five ids: the empty one is dropped and the second ABC changes nothing.
  EXPECT_EQ(wanted.size(), 5u);
  auto found = wanted.take_found_in("__ABCDE__Q");
  // The order of the found ids is not part of the contract, so they are sorted before comparing.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"ABC", "ABCDE", "BCD", "Q"}));
  EXPECT_TRUE(wanted.take_found_in("ABCDE Q").empty());  // each id is found once
  // Matching respects letter case, and a part of an id is no match.
  EXPECT_EQ(wanted.take_found_in("xyz XY"), std::vector<std::string>{});
  EXPECT_EQ(wanted.take_found_in("XYZ"), std::vector<std::string>{"XYZ"});
  EXPECT_TRUE(wanted.empty());
}

TEST_F(DatasetIndex, WalkCountsOnlyImageFilesAndStopsAtItsLimit) {
  put("one.jpg", "x");
  put("two.png", "x");
  put("three.webp", "x");
  put("notes.txt", "x");
  put("skip.gif", "x");
  WantedIds wanted;
  wanted.add("absent");
  DatasetImages images;
  std::uint64_t seen = 0;
  walk_dataset_dir(dir_, dir_, wanted, images, seen);
  EXPECT_EQ(seen, 3u);

  // The count is carried in by the caller, so starting at 249,999 leaves room for one more image.
  seen = dataset_walk_image_limit - 1;
  walk_dataset_dir(dir_, dir_, wanted, images, seen);
  EXPECT_EQ(seen, dataset_walk_image_limit);  // stopped after the one image it still had room for

  // one.jpg would now match, but with the limit already reached no file is examined and both ids
  // stay wanted.
  wanted.add("one");
  seen = dataset_walk_image_limit;
  walk_dataset_dir(dir_, dir_, wanted, images, seen);
  EXPECT_TRUE(images.empty());
  EXPECT_EQ(wanted.size(), 2u);
}

}  // namespace
}  // namespace garvik::commands
