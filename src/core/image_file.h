#pragma once
// Whole decoding of an image file whose format is taken from its name's extension (.jpg, .jpeg or .png, in any
// letter case), the way a file is opened "as an image" by the checks that look at pixels.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "platform/error/error.h"
#include "platform/image/canvas.h"

namespace garvik::core {

// The largest image file a job can write: its largest canvas (the pixel budget of one image) encoded at the worst
// a JPEG encoder can do, six bytes a pixel, and its headers. A larger file at an image's name is none of ours.
inline constexpr std::uint64_t max_image_file_bytes = platform::image::default_pixel_budget_bytes / 3 * 6 + 65536;

// A regular file only, of at most max_image_file_bytes, never waited on.
std::expected<platform::image::RgbImage, Error> decode_image_file(const std::filesystem::path& path);

// The same for the bytes of the file named `name`, already read; an image whose pixels need more than
// `budget_bytes` is refused before any are decoded.
std::expected<platform::image::RgbImage, Error> decode_image_bytes(
    std::span<const std::uint8_t> data, const std::filesystem::path& name,
    std::uint64_t budget_bytes = platform::image::default_pixel_budget_bytes);

}  // namespace garvik::core
