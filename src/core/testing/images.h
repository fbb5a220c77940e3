/*
 * Builds an RGB canvas pixel by pixel and encodes it as JPEG or PNG, returning the file's bytes in
 * a string that a test can write out as it is.
 */
#pragma once
// Small encoded images for tests: a horizontal gradient (never near-blank) or a flat colour.

#include <cstdint>
#include <string>

#include "platform/image/canvas.h"
#include "platform/image/jpeg.h"
#include "platform/image/png.h"

namespace garvik::testing {

inline platform::image::RgbImage test_image(std::uint32_t width, std::uint32_t height, bool flat = false,
                                            std::uint8_t level = 120) {
  auto image = *platform::image::RgbImage::create(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = image.row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      // Red rises from 0 at the left edge to 255 at the right: a width of 5 gives 0, 63, 127, 191,
      // 255. A width of 1 divides by 1 instead of 0.
      std::uint8_t v = flat ? level : static_cast<std::uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      row[3 * x] = v;
      // Green falls as red rises and blue stays at `level`; a flat image has `level` in all three,
      // so it is grey.
      row[3 * x + 1] = flat ? level : static_cast<std::uint8_t>(255 - v);
      row[3 * x + 2] = level;
    }
  }
  return image;
}

inline std::string jpeg_of(const platform::image::RgbImage& image, int quality = 95) {
  auto bytes = *platform::image::encode_jpeg(image, quality);
  return {bytes.begin(), bytes.end()};
}

inline std::string png_of(const platform::image::RgbImage& image) {
  auto bytes = *platform::image::encode_png(image.pixels(), image.width(), image.height(),
                                            platform::image::PngPixels::rgb8);
  return {bytes.begin(), bytes.end()};
}

}  // namespace garvik::testing
