#pragma once
// PNG through libpng. Every codec failure comes back as an error value carrying libpng's message; nothing here
// prints, exits or throws. Safe to call from any number of threads at once.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/error/error.h"
#include "platform/image/canvas.h"

namespace garvik::platform::image {

// Decodes a PNG of any colour type and bit depth to 8-bit RGB (palette expanded, grey copied to all three
// channels, 16-bit samples cut to their high byte, alpha dropped) and places it in `canvas` with its top-left
// pixel at (x, y), with the clipping rules of decode_jpeg_into. Sides above 65535 are refused before decoding.
// Returns the decoded image's own size.
std::expected<Size, Error> decode_png_into(std::span<const std::uint8_t> data, RgbImage& canvas, std::uint32_t x,
                                           std::uint32_t y);

enum class PngPixels { gray8, rgb8 };

// Encodes rows of `width` pixels, one byte per sample and no padding between rows, as a non-interlaced PNG.
// `pixels` must hold exactly width * height * (1 or 3) bytes.
std::expected<std::vector<std::uint8_t>, Error> encode_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                           std::uint32_t height, PngPixels kind);

}  // namespace garvik::platform::image
