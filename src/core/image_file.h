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

std::expected<platform::image::RgbImage, Error> decode_image_file(const std::filesystem::path& path);

// The same for the bytes of the file named `name`, already read; an image whose pixels need more than
// `budget_bytes` is refused before any are decoded.
std::expected<platform::image::RgbImage, Error> decode_image_bytes(
    std::span<const std::uint8_t> data, const std::filesystem::path& name,
    std::uint64_t budget_bytes = platform::image::default_pixel_budget_bytes);

}  // namespace garvik::core
