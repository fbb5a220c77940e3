#pragma once
// Whole decoding of an image file whose format is taken from its name's extension (.jpg, .jpeg or .png, in any
// letter case), the way a file is opened "as an image" by the checks that look at pixels.

#include <expected>
#include <filesystem>

#include "platform/error/error.h"
#include "platform/image/canvas.h"

namespace garvik::core {

std::expected<platform::image::RgbImage, Error> decode_image_file(const std::filesystem::path& path);

}  // namespace garvik::core
