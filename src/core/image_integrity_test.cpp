/*
 * Puts small encoded images, damaged files and links into a temporary folder, runs the path form
 * of check_image_integrity on them and compares the exact error text or the reported size. One
 * table pairs each file with its expected sides and message, and a second test covers symbolic
 * links.
 */
#include "core/image_integrity.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "platform/image/jpeg.h"
#include "platform/image/png.h"

namespace garvik::core {
namespace {

namespace image = platform::image;

using ImageIntegrityCheck = testing::TempDirTest;

std::string jpeg(std::uint32_t width, std::uint32_t height) {
  auto bytes = image::encode_jpeg(*image::RgbImage::create(width, height), 90);
  return {bytes->begin(), bytes->end()};
}

TEST_F(ImageIntegrityCheck, ReportsEachFailureWithItsText) {
  // One byte per gray8 pixel, so a 6 x 4 image needs 24 bytes.
  std::vector<std::uint8_t> grey(6 * 4, 7);
  auto png = image::encode_png(grey, 6, 4, image::PngPixels::gray8);
  put("ok.jpg", jpeg(40, 20));
  put("png-named.jpg", std::string(png->begin(), png->end()));
  put("empty.jpg", "");
  put("random.jpg", "\x13\x37 not an image at all, just bytes");
  // Three bytes that begin like a JPEG: enough to be recognised as one, so the expected failure is
  // the header running out and not an unsupported format.
  put("short.jpg", "\xff\xd8\xff");
  // A directory with an image's name; the expected text places the failure at the format check,
  // after the open step.
  std::filesystem::create_directories(dir_ / "folder.jpg");

  struct Case {
    const char* name;
    std::optional<std::uint32_t> width, height;
    std::string error;  // empty: passes
  } cases[] = {
      {"ok.jpg", 40, 20, ""},
      {"ok.jpg", std::nullopt, std::nullopt, ""},
      {"ok.jpg", 4096, std::nullopt, ""},  // one expected side alone is not compared
      {"ok.jpg", 41, 20, "dimension mismatch: expected 41x20, got 40x20"},
      {"ok.jpg", 4096, 2048, "dimension mismatch: expected 4096x2048, got 40x20"},
      {"png-named.jpg", 6, 4, ""},  // content decides, not the name
      {"missing.jpg", 1, 1, "missing file"},
      {"empty.jpg", std::nullopt, std::nullopt, "file is too small (0 B)"},
      {"random.jpg", std::nullopt, std::nullopt, "header decode failed: unsupported image format"},
      {"short.jpg", std::nullopt, std::nullopt, "header decode failed: unexpected end of data in JPEG header"},
      {"folder.jpg", std::nullopt, std::nullopt, "format check failed: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto result = check_image_integrity(dir_ / c.name, c.width, c.height);
    if (c.error.empty()) {
      // The message after << is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
  }
  // The table compares error texts only; this checks the returned sides and that size_bytes equals
  // the file's size on disk.
  const auto ok = check_image_integrity(dir_ / "ok.jpg", 40, 20);
  EXPECT_EQ(*ok, (ImageIntegrity{40, 20, std::filesystem::file_size(dir_ / "ok.jpg")}));
}

TEST_F(ImageIntegrityCheck, FollowsSymbolicLinks) {
  put("real.jpg", jpeg(8, 8));
  std::filesystem::create_symlink(dir_ / "real.jpg", dir_ / "link.jpg");
  // The target does not exist, so the link itself is there but following it must give "missing
  // file".
  std::filesystem::create_symlink(dir_ / "gone.jpg", dir_ / "dangling.jpg");
  EXPECT_EQ(check_image_integrity(dir_ / "link.jpg", 8, 8)->width, 8u);
  EXPECT_EQ(check_image_integrity(dir_ / "dangling.jpg", 8, 8).error().message(), "missing file");
}

}  // namespace
}  // namespace garvik::core
