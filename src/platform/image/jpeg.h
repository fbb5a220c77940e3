#pragma once
// JPEG through libjpeg-turbo. Every codec failure comes back as an error value carrying the codec's message;
// nothing here prints, exits or throws. Safe to call from any number of threads at once.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/error/error.h"
#include "platform/image/canvas.h"

namespace garvik::platform::image {

// The largest side libjpeg accepts, a little under the 65535 the format could describe.
inline constexpr std::uint32_t max_jpeg_side = 65500;

// Decodes a JPEG of any colour type (grey, YCbCr, RGB, CMYK) to 8-bit RGB and places it in `canvas` with its
// top-left pixel at (x, y). Rows that lie wholly inside the canvas are decoded straight into it; pixels that fall
// outside are dropped, canvas pixels the image does not cover keep their value. Returns the decoded image's own
// size. Data that is truncated or whose entropy-coded data is corrupt is an error, not a grey patch; on any error
// the region may hold part of the image.
std::expected<Size, Error> decode_jpeg_into(std::span<const std::uint8_t> data, RgbImage& canvas, std::uint32_t x,
                                            std::uint32_t y);

// Encodes a 3-component colour JPEG (4:2:0 chroma) through the TurboJPEG API at quality 1..100 (values outside
// are clamped). An empty image, or one with a side above max_jpeg_side, is refused with
// "cannot encode a {}x{} image as JPEG: each side must be 1 to 65500 pixels".
std::expected<std::vector<std::uint8_t>, Error> encode_jpeg(const RgbImage& image, int quality);

}  // namespace garvik::platform::image
