#include "platform/image/canvas.h"

#include <fmt/format.h>

namespace garvik::platform::image {

std::expected<void, Error> check_canvas_size(std::uint32_t width, std::uint32_t height, std::uint64_t budget_bytes) {
  if (width > max_side || height > max_side) {
    return std::unexpected(
        Error(fmt::format("image size {}x{} exceeds the largest side of {} pixels", width, height, max_side)));
  }
  // Both sides are at most 65535, so the product stays far below 2^64.
  const std::uint64_t bytes = std::uint64_t{width} * height * 3;
  if (bytes > budget_bytes) {
    return std::unexpected(Error(fmt::format("image size {}x{} needs {} bytes, more than the budget of {} bytes", width,
                                             height, bytes, budget_bytes)));
  }
  return {};
}

std::expected<RgbImage, Error> RgbImage::create(std::uint32_t width, std::uint32_t height, std::uint64_t budget_bytes) {
  if (auto ok = check_canvas_size(width, height, budget_bytes); !ok) return std::unexpected(ok.error());
  RgbImage image;
  image.size_ = {width, height};
  const std::size_t bytes = image.stride() * height;
  if (bytes == 0) return image;
  // calloc, not a value-initialised vector: for canvases of hundreds of MiB the kernel hands out zero pages on
  // first touch instead of us writing zeros over all of them up front.
  image.pixels_.reset(static_cast<std::uint8_t*>(std::calloc(bytes, 1)));
  if (!image.pixels_) {
    return std::unexpected(Error(fmt::format("cannot allocate {} bytes for a {}x{} image", bytes, width, height)));
  }
  return image;
}

}  // namespace garvik::platform::image
