/*
 * Checks the size rule, the quality limits and the error path of encode_jpeg on small synthetic
 * canvases. Sizes are compared both as reported and as read from the encoded bytes, so a wrong
 * report cannot hide behind a right image.
 */
#include "core/jpeg_encode.h"

#include <gtest/gtest.h>

#include "platform/image/format.h"

namespace garvik::core {
namespace {

namespace image = platform::image;

// Fills the canvas with bytes that step by 31 and wrap at 256 (0, 31, ... 248, 23), so that
// neighbours differ and a change of quality shows in the output; a flat canvas could encode alike
// at different qualities. The result of create is used unchecked, so pass only sizes it accepts.
image::RgbImage pattern(std::uint32_t width, std::uint32_t height) {
  auto canvas = image::RgbImage::create(width, height);
  for (std::size_t i = 0; i < canvas->pixels().size(); ++i) canvas->pixels()[i] = static_cast<std::uint8_t>(i * 31);
  return std::move(*canvas);
}

TEST(EncodeJpeg, ResizesOnlyWhenBothValuesAreGivenNonZeroAndDifferent) {
  const auto canvas = pattern(256, 128);
  struct Case {
    std::optional<std::uint32_t> width, height;
    image::Size expected;
  } cases[] = {
      {128, std::nullopt, {256, 128}}, {std::nullopt, 64, {256, 128}}, {0, 64, {256, 128}},    {128, 0, {256, 128}},
      {256, 128, {256, 128}},          {128, 64, {128, 64}},           {100, 100, {100, 100}},  // the aspect ratio is
                                                                                                // not kept
      {512, 256, {512, 256}},
  };
  for (const auto& c : cases) {
    auto encoded = encode_jpeg(canvas, c.width, c.height, 90);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    EXPECT_EQ((image::Size{encoded->width, encoded->height}), c.expected);
    EXPECT_EQ(image::read_image_size(encoded->bytes), c.expected);
  }
}

TEST(EncodeJpeg, QualityIsKeptWithin50And100) {
  const auto canvas = pattern(64, 64);
  // Comparing whole outputs works because the same canvas and quality give the same bytes.
  auto bytes = [&](std::uint8_t quality) { return encode_jpeg(canvas, std::nullopt, std::nullopt, quality)->bytes; };
  EXPECT_EQ(bytes(30), bytes(50));
  EXPECT_EQ(bytes(0), bytes(50));
  EXPECT_EQ(bytes(120), bytes(100));
  // 80 lies inside the limits and must differ from both ends, or a quality stuck at one value
  // would pass the checks above.
  EXPECT_NE(bytes(80), bytes(50));
  EXPECT_NE(bytes(80), bytes(100));
}

// The canvas itself can be created with a width of 0. With no resize asked, it goes straight to
// the encoder, whose message must come through unchanged.
TEST(EncodeJpeg, AnEmptyCanvasIsACodecError) {
  auto empty = image::RgbImage::create(0, 512);
  auto encoded = encode_jpeg(*empty, std::nullopt, std::nullopt, 90);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().message(), "cannot encode a 0x512 image as JPEG: each side must be 1 to 65500 pixels");
}

}  // namespace
}  // namespace garvik::core
