#pragma once
// Decoding of an image whose format (JPEG or PNG) is recognised from its content. This is the entry point for
// tiles and downloaded images; jpeg.h and png.h hold the per-format details. Safe to call from any thread.

#include <cstdint>
#include <expected>
#include <span>

#include "platform/error/error.h"
#include "platform/image/canvas.h"

namespace garvik::platform::image {

// Places the decoded image, converted to 8-bit RGB, into `canvas` with its top-left pixel at (x, y). Pixels that
// fall outside the canvas are dropped; canvas pixels the image does not cover keep their value. Returns the
// image's own size. Content that is neither JPEG nor PNG fails with "unsupported image format".
//
//   auto canvas = RgbImage::create(1000, 500);          // checked against the size limits, all black
//   decode_into(tile_bytes, *canvas, 512 * x, 512 * y);  // tile (1, 0) of 512x512 lands clipped to 488 columns
std::expected<Size, Error> decode_into(std::span<const std::uint8_t> data, RgbImage& canvas, std::uint32_t x,
                                       std::uint32_t y);

// Decodes a whole image into a new RgbImage of its own size. The size is read from the header and checked
// against the budget before any pixel memory is allocated.
std::expected<RgbImage, Error> decode(std::span<const std::uint8_t> data,
                                      std::uint64_t budget_bytes = default_pixel_budget_bytes);

}  // namespace garvik::platform::image
