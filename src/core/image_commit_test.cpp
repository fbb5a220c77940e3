/*
 * Commits small real JPEGs into a temporary folder and compares three things: the returned row,
 * the byte count and what is on disk afterwards. A test builds an item with item(), changes the
 * fields it is about, and hands it to commit(), which opens the folder and runs
 * commit_written_image. leftovers() then shows whether a hidden temporary survived. The last two
 * tests run several writers at one name, first with replacement allowed and then without.
 */
#include "core/image_commit.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/depth_map.h"
#include "core/output_folder.h"
#include "core/testing/temp_dir.h"
#include "platform/image/jpeg.h"

namespace garvik::core {
namespace {

namespace image = platform::image;

// The shade fills every pixel, so two images of one size still differ in their bytes and a test
// can tell whose image landed.
std::vector<std::uint8_t> jpeg(std::uint32_t width, std::uint32_t height, std::uint8_t shade = 0) {
  auto canvas = image::RgbImage::create(width, height);
  std::fill(canvas->pixels().begin(), canvas->pixels().end(), shade);
  return *image::encode_jpeg(*canvas, 90);
}

class CommitWrittenImage : public testing::TempDirTest {
 protected:
  // The width and height are what the item claims, not what the bytes hold: passing a 512x512 JPEG
  // with 4096 and 2048 is how a test provokes a dimension mismatch.
  WriteItem item(const std::string& file_name, std::vector<std::uint8_t> bytes, std::uint32_t width,
                 std::uint32_t height) {
    WriteItem item;
    item.metadata.panoid = "AbCdEfGhIjK";
    item.metadata.lat = 1.5;
    item.metadata.year = 2021;
    item.metadata.month = 7;
    // The id is set twice because the rows take it from different places: a source failure row
    // from the item, the other rows from the metadata.
    item.panoid = "AbCdEfGhIjK";
    item.file_name = file_name;
    item.target_path = dir_ / file_name;
    item.jpeg_bytes = std::move(bytes);
    item.width = width;
    item.height = height;
    item.zoom = 3;
    item.replace_existing = true;  // as in a job with overwrite on; the tests of a kept file say otherwise
    return item;
  }

  // Opens the folder anew for each call, so the writers in the threaded tests share no
  // OutputFolder, only the directory on disk.
  CommitResult commit(WriteItem item) {
    auto folder = OutputFolder::open(dir_);
    EXPECT_TRUE(folder);
    return commit_written_image(**folder, std::move(item));
  }

  // Every temporary file the commit may have left anywhere below the folder.
  std::vector<std::string> leftovers() {
    // The walk is recursive because a temporary lies beside its target, which may be in a
    // sub-folder such as a/b. The ending must stay equal to image_temp_ending, or this list is
    // empty whatever the commit leaves.
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      if (entry.path().string().ends_with(".garvik-part")) found.push_back(entry.path().string());
    }
    return found;
  }
};

TEST_F(CommitWrittenImage, WritesIntoAMissingFolderAndRecordsSuccess) {
  const auto bytes = jpeg(64, 32);
  // Neither a nor a/b exists yet, so success here also shows that the commit makes the folders on
  // the way.
  auto result = commit(item("a/b/x.jpg", bytes, 64, 32));

  EXPECT_EQ(result.bytes_written, bytes.size());
  EXPECT_EQ(read("a/b/x.jpg"), std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(result.row.status, "success");
  EXPECT_EQ(result.row.filename, "a/b/x.jpg");
  EXPECT_EQ(result.row.width, "64");
  EXPECT_EQ(result.row.height, "32");
  EXPECT_EQ(result.row.zoom, "3");
  EXPECT_EQ(result.row.lat, "1.50000000");
  EXPECT_EQ(result.row.error, "");
  EXPECT_EQ(result.row.depth_map_status, "disabled");
  EXPECT_TRUE(leftovers().empty());
  // A depth map file swaps the image's extension for its own ending, so x.jpg would have
  // x.depthmap.json beside it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a/b/x.depthmap.json"));
}

TEST_F(CommitWrittenImage, ABadImageLeavesNoTemporaryFileAndAFailedRow) {
  // The item may replace this file, so what keeps it is the order of steps: the check runs on the
  // temporary, before any rename.
  put("kept.jpg", "the previous image");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"kept.jpg", jpeg(512, 512), "integrity check failed: dimension mismatch: expected 4096x2048, got 512x512"},
      {"empty.jpg", {}, "integrity check failed: file is too small (0 B)"},
      {"junk.jpg", {'j', 'u', 'n', 'k'}, "integrity check failed: header decode failed: unsupported image format"},
  };
  for (auto& c : cases) {
    // All cases claim 4096x2048 but stop at different steps: the 512x512 JPEG at the size
    // comparison, the empty file before its header is read, and the four bytes of junk at the
    // header.
    auto it = item(c.name, std::move(c.bytes), 4096, 2048);
    it.save_depth_maps = true;  // a failed image gets no depth map, whatever the item asked for
    auto result = commit(std::move(it));
    EXPECT_EQ(result.bytes_written, 0u);
    EXPECT_EQ(result.row.status, "failed");
    EXPECT_EQ(result.row.error, c.error);
    EXPECT_EQ(result.row.stage, "write");
    EXPECT_EQ(result.row.failure_category, "integrity_error");
    // The row gives the size the item expected, even for the file whose header said 512x512.
    EXPECT_EQ(result.row.width, "4096");
    EXPECT_EQ(result.row.height, "2048");
    EXPECT_EQ(result.row.filename, c.name);
    EXPECT_EQ(result.row.depth_map_status, "disabled");
  }
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(read("kept.jpg"), "the previous image");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "empty.jpg"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "kept.depthmap.json"));
}

// A file at the target is replaced only when the item may replace it; otherwise it is kept, whatever it holds, and
// the row says what is there.
TEST_F(CommitWrittenImage, ReplacesAnExistingFileOnlyWhenTheItemMay) {
  // 24 pixels wide where the new image is 16, so the row's width tells which file was measured:
  // "exists" reports 24 from the kept file, while a failure reports the item's own 16.
  const auto previous_image = jpeg(24, 12, 50);
  struct Case {
    std::string there;
    bool replace;
    std::string status, width, error;
  };
  const Case cases[] = {
      {"old", true, "success", "16", ""},
      {std::string(previous_image.begin(), previous_image.end()), true, "success", "16", ""},
      {std::string(previous_image.begin(), previous_image.end()), false, "exists", "24", ""},
      {"old", false, "failed", "16",
       "x.jpg appeared while this panorama was downloaded and was kept: header decode failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.replace ? " replace" : " keep"));
    // Put back for each case, since a case that replaces leaves its own image here.
    put("x.jpg", c.there);
    const auto bytes = jpeg(16, 16, 200);
    auto written = item("x.jpg", bytes, 16, 16);
    written.replace_existing = c.replace;
    auto result = commit(std::move(written));
    EXPECT_EQ(result.row.status, c.status);
    EXPECT_EQ(result.row.width, c.width);
    // The message for a kept file that is no image ends in the header reader's own text, so only
    // its beginning is compared.
    EXPECT_TRUE(result.row.error.starts_with(c.error)) << result.row.error;
    EXPECT_EQ(result.bytes_written, c.status == "success" ? bytes.size() : 0u);
    EXPECT_EQ(read("x.jpg"), c.replace ? std::string(bytes.begin(), bytes.end()) : c.there);
    EXPECT_EQ(result.row.filename, "x.jpg");
    EXPECT_TRUE(leftovers().empty());
  }
}

// The two failures fall on either side of the write. A blocked folder stops the item before a
// temporary exists, which gives a source failure row without a file name; a refused rename comes
// after the integrity check, so that row has the name.
TEST_F(CommitWrittenImage, FolderAndRenameFailuresCarryTheSystemText) {
  put("file", "in the way");
  auto blocked = commit(item("file/x.jpg", jpeg(8, 8), 8, 8));
  EXPECT_EQ(blocked.row.status, "failed");
  EXPECT_EQ(blocked.row.error, (dir_ / "file").string() +
                                   " is not a plain folder; Garvik keeps this folder's images there: move it away, or "
                                   "choose another output folder");
  EXPECT_EQ(blocked.row.provider, "google");
  EXPECT_EQ(blocked.row.panoid, "AbCdEfGhIjK");
  EXPECT_EQ(blocked.row.filename, "");  // a source failure row knows only the id
  EXPECT_EQ(blocked.row.zoom, "3");

  // A rename cannot put a file over a folder. The image passes its check first, then the commit
  // fails with the system's text, and the temporary must be gone.
  put("dir.jpg/inside", "kept");
  auto over_folder = commit(item("dir.jpg", jpeg(8, 8), 8, 8));
  EXPECT_EQ(over_folder.row.status, "failed");
  EXPECT_EQ(over_folder.row.error, "Is a directory (os error 21)");
  EXPECT_EQ(over_folder.row.filename, "dir.jpg");
  EXPECT_EQ(over_folder.bytes_written, 0u);
  EXPECT_EQ(read("dir.jpg/inside"), "kept");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CommitWrittenImage, DepthMapsFollowTheImageAndNeverFailIt) {
  auto broken = item("b/AbCdEfGhIjK.jpg", jpeg(8, 8), 8, 8);
  broken.save_depth_maps = true;
  // The payload is decoded only after the image is in place, so the error goes to the depth map
  // columns and the .depthmap.json file while the row stays "success".
  broken.metadata.depth_map_payload = "not base64!";
  auto result = commit(std::move(broken));
  EXPECT_EQ(result.row.status, "success");
  EXPECT_EQ(result.row.depth_map_status, "error");
  EXPECT_EQ(result.row.depth_map_error, "Depth map payload is not valid base64.");
  EXPECT_NE(read("b/AbCdEfGhIjK.depthmap.json").find("\"status\": \"error\""), std::string::npos);

  auto good = item("b/AbCdEfGhIjK.jpg", jpeg(8, 8), 8, 8);
  good.save_depth_maps = true;
  // Base64 carries 3 bytes in 4 characters, and the extra 4 cover the remainder of the division:
  // 10 bytes would give 10 / 3 * 4 + 4 = 16 characters, which decode to 12. The letter A stands
  // for zero bits, so the payload is all zeros.
  good.metadata.depth_map_payload = std::string(depth_grid_bytes / 3 * 4 + 4, 'A');
  result = commit(std::move(good));
  EXPECT_EQ(result.row.status, "success");
  EXPECT_EQ(result.row.depth_map_status, "saved");
  EXPECT_EQ(result.row.depth_map_path, "b/AbCdEfGhIjK.depthmap.png");
  EXPECT_EQ(result.row.depth_map_width, "512");
  EXPECT_EQ(result.row.depth_map_height, "256");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "b/AbCdEfGhIjK.depthmap.png"));
}

// Two writers of one target each get their own temporary file; the result is one whole image, never a mix.
TEST_F(CommitWrittenImage, ConcurrentWritersOfOneTargetNeverMixBytes) {
  // All three have the same dimensions, so a mixed file could still pass the header check; only
  // comparing whole files shows a mix.
  std::vector<std::vector<std::uint8_t>> images;
  for (std::uint8_t shade : {10, 120, 240}) images.push_back(jpeg(256, 128, shade));
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> writers;
    // Sized before the threads start, so each writes its own element without a lock and nothing is
    // reallocated under them.
    std::vector<std::string> statuses(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
      writers.emplace_back(
          [&, i] { statuses[i] = commit(item("same.jpg", images[i], 256, 128)).row.status; });
    }
    for (auto& w : writers) w.join();
    // Each writer may replace, so all succeed and the last rename decides which image stays.
    for (const auto& s : statuses) EXPECT_EQ(s, "success");
    const std::string final = read("same.jpg");
    EXPECT_TRUE(std::any_of(images.begin(), images.end(),
                            [&](const auto& bytes) { return final == std::string(bytes.begin(), bytes.end()); }));
  }
  EXPECT_TRUE(leftovers().empty());
}

// Writers that may not replace: exactly one puts its image in place, and the others find it there.
TEST_F(CommitWrittenImage, ConcurrentWritersThatMayNotReplaceLeaveOneImageAndSayItExists) {
  std::vector<std::vector<std::uint8_t>> images;
  for (std::uint8_t shade : {10, 120, 240}) images.push_back(jpeg(256, 128, shade));
  for (int round = 0; round < 20; ++round) {
    // Each round must start with the name free; with the last round's image still there, all three
    // writers would report "exists" and none would win.
    std::filesystem::remove(dir_ / "same.jpg");
    std::vector<std::thread> writers;
    std::vector<std::string> statuses(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
      writers.emplace_back([&, i] {
        auto written = item("same.jpg", images[i], 256, 128);
        written.replace_existing = false;
        statuses[i] = commit(std::move(written)).row.status;
      });
    }
    for (auto& w : writers) w.join();
    const auto winner = std::find(statuses.begin(), statuses.end(), "success");
    // Must stop the test here: without a winner the index below would be 3, one past the last
    // image.
    ASSERT_NE(winner, statuses.end());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "exists"), 2);
    // Status i belongs to image i, so the winner's position picks the bytes that must be on disk.
    const auto& bytes = images[static_cast<std::size_t>(winner - statuses.begin())];
    EXPECT_EQ(read("same.jpg"), std::string(bytes.begin(), bytes.end()));
  }
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace garvik::core
