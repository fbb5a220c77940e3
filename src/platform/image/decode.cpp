/*
 * Chooses a codec from the leading bytes and lets it write straight into a canvas. decode builds
 * on decode_into: it makes a canvas of the size the header states and decodes at (0, 0), so
 * nothing can be clipped when both sizes agree.
 */
#include "platform/image/decode.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/image/format.h"
#include "platform/image/jpeg.h"
#include "platform/image/png.h"

namespace garvik::platform::image {

std::expected<Size, Error> decode_into(std::span<const std::uint8_t> data, RgbImage& canvas, std::uint32_t x,
                                       std::uint32_t y) {
  // first() requires a count within the span, hence the clamp for inputs shorter than the
  // signature.
  const auto format = detect_format(data.first(std::min(data.size(), signature_length)));
  if (!format) return std::unexpected(Error("unsupported image format"));
  return *format == ImageFormat::jpeg ? decode_jpeg_into(data, canvas, x, y) : decode_png_into(data, canvas, x, y);
}

std::expected<RgbImage, Error> decode(std::span<const std::uint8_t> data, std::uint64_t budget_bytes) {
  const auto size = read_image_size(data);
  if (!size) return std::unexpected(size.error());
  auto image = RgbImage::create(size->width, size->height, budget_bytes);
  if (!image) return std::unexpected(image.error());
  const auto decoded = decode_into(data, *image, 0, 0);
  if (!decoded) return std::unexpected(decoded.error());
  // The header sniffer and the codec read the same header; a disagreement means the data is not what it claims.
  if (*decoded != *size) {
    // A larger decoded image would have been clipped, a smaller one would leave black pixels; both
    // are refused here.
    return std::unexpected(Error(fmt::format("decoded size {}x{} differs from the header's {}x{}", decoded->width,
                                             decoded->height, size->width, size->height)));
  }
  return image;
}

}  // namespace garvik::platform::image
