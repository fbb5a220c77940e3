#pragma once
// encode_jpeg: the optional resize of a stitched panorama and its JPEG encoding. Runs on the blocking pool under
// the image-processing limit; safe to call from several threads at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "platform/error/error.h"
#include "platform/image/canvas.h"

namespace garvik::core {

struct EncodedImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;  // of the image that was encoded, after any resize
  std::uint32_t height = 0;
};

// Resizes with Lanczos3 to exactly resize_width x resize_height (aspect not kept) only when both are present,
// both non-zero and the size differs from the canvas. The quality is kept within 50..100. The error is the
// codec's own message, e.g. for a side of 0 or above what JPEG can hold. The resized image's memory comes from
// `pixels` when given.
std::expected<EncodedImage, Error> encode_jpeg(const platform::image::RgbImage& canvas,
                                               std::optional<std::uint32_t> resize_width,
                                               std::optional<std::uint32_t> resize_height, std::uint8_t quality,
                                               platform::image::PixelPool* pixels = nullptr);

}  // namespace garvik::core
