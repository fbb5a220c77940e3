/*
 * Turns a canvas into JPEG bytes in one of two ways: directly when the target size equals the
 * canvas, or through a Lanczos3 copy when it differs. The target size and the clamped quality are
 * settled first, and both ways report the size that was encoded.
 */
#include "core/jpeg_encode.h"

#include <algorithm>

#include "platform/image/jpeg.h"
#include "platform/image/lanczos.h"

namespace garvik::core {

namespace image = platform::image;

namespace {

// One missing or zero side discards the other as well: 128 by nothing on a 256x128 canvas stays
// 256x128, and no side is worked out from the aspect ratio.
image::Size encoded_size(image::Size canvas, std::optional<std::uint32_t> resize_width,
                         std::optional<std::uint32_t> resize_height) {
  if (!resize_width || !resize_height || *resize_width == 0 || *resize_height == 0) return canvas;
  return {*resize_width, *resize_height};
}

}  // namespace

std::expected<EncodedImage, Error> encode_jpeg(const image::RgbImage& canvas, std::optional<std::uint32_t> resize_width,
                                               std::optional<std::uint32_t> resize_height, std::uint8_t quality,
                                               image::PixelPool* pixels) {
  const int q = std::clamp<int>(quality, 50, 100);
  const image::Size size = encoded_size(canvas.size(), resize_width, resize_height);
  // Asking for the canvas's own size lands here too, which saves a second image in memory and a
  // needless resampling.
  if (size == canvas.size()) {
    auto bytes = image::encode_jpeg(canvas, q);
    if (!bytes) return std::unexpected(bytes.error());
    return EncodedImage{std::move(*bytes), size.width, size.height};
  }
  auto resized = image::resize_lanczos3(canvas, size.width, size.height, image::default_pixel_budget_bytes, pixels);
  if (!resized) return std::unexpected(resized.error());
  auto bytes = image::encode_jpeg(*resized, q);
  if (!bytes) return std::unexpected(bytes.error());
  return EncodedImage{std::move(*bytes), size.width, size.height};
}

}  // namespace garvik::core
