#pragma once
// File names of a job's images: rendering the naming template for one panorama into a relative path that stays
// inside the output folder, the template's unknown placeholders, and whether a rendered name points at a usable
// image inside the folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/panorama_metadata.h"
#include "platform/error/error.h"

namespace garvik::core {

std::string render_file_name(std::string_view name_template, const PanoramaMetadata& metadata, std::uint8_t zoom);

// Refuses, before a job writes anything, a template whose rendered names the system would not read as written:
// one holding NUL would have the image written under the text before the NUL while its row names the whole text.
std::expected<void, Error> check_naming_template(std::string_view name_template);

// Placeholder names the renderer does not know, in order of appearance, repeats kept.
std::vector<std::string> template_tokens(std::string_view name_template);

// '/'-separated, no empty or "." components, no "..", none of ? * : " < > |.
std::string normalize_relative_path(std::string_view path);
std::optional<std::string> sanitize_path_component(std::string_view component);

}  // namespace garvik::core
