#pragma once
// File names of a job's images: rendering the naming template for one panorama into a relative path that stays
// inside the output folder, the template's unknown placeholders, and whether a rendered name points at a usable
// image inside the folder.

#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/panorama_metadata.h"
#include "platform/error/error.h"
#include "platform/text/regex.h"

namespace garvik::core {

std::string render_file_name(std::string_view name_template, const PanoramaMetadata& metadata, std::uint8_t zoom);

// The text of an anchored pattern over a relative name written from `name` (a normalised name that still holds its
// "{token}"s): the text between tokens as it stands, each token as `form` gives it.
std::string token_name_pattern(std::string_view name, const std::function<std::string(std::string_view token)>& form);

// What is known of the names a job renders before any metadata is read.
struct KnownNameParts {
  std::string provider;              // {provider}
  std::optional<std::uint8_t> zoom;  // {zoom}; none when the size is chosen per panorama
};

// Every name render_file_name can give `name_template` (a blank one: the default) for some panorama, as an anchored
// pattern with the panorama id as the group "panoid": each token in the form its value takes ({lat} "-12.34567890",
// {year} digits, a later {panoid} or {source_id} the same id again), {provider} and {zoom} as `known` has them, and
// a token the renderer does not know as the text it stays. None when the template holds no panorama id, so its names
// cannot be told apart without their metadata.
std::optional<platform::text::Regex> rendered_name_pattern(std::string_view name_template, const KnownNameParts& known);

// Refuses, before a job writes anything, a template whose rendered names the system would not read as written:
// one holding NUL would have the image written under the text before the NUL while its row names the whole text.
std::expected<void, Error> check_naming_template(std::string_view name_template);

// Placeholder names the renderer does not know, in order of appearance, repeats kept.
std::vector<std::string> template_tokens(std::string_view name_template);

// '/'-separated, no empty or "." components, no "..", none of ? * : " < > |.
std::string normalize_relative_path(std::string_view path);
std::optional<std::string> sanitize_path_component(std::string_view component);

}  // namespace garvik::core
