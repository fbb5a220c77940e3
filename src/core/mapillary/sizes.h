#pragma once
// Which thumbnail sizes of an image to try, in which order, and where the image goes under the output folder.
// Pure functions of the record and the job configuration; safe on any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/job_config.h"
#include "core/panorama_metadata.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::core::mapillary {

inline constexpr std::array<std::string_view, 4> size_labels{"256", "1024", "2048", "original"};

struct SizePlan {
  std::vector<std::string> sizes;  // never empty
  // The smallest image that can fill the resize target (automatic mode with a resize target only).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> required_size;
  bool operator==(const SizePlan&) const = default;
};

// The text as an absolute https URL with a host, in a normalised form to send; none when it is not one.
std::optional<std::string> parse_https_url(std::string_view text);

bool has_usable_thumb_url(const platform::json::Value& record, std::string_view label);
std::expected<std::string, Error> mapillary_size_url(const platform::json::Value& record, std::string_view label);
std::expected<SizePlan, Error> choose_mapillary_sizes(const platform::json::Value& record, const JobConfig& config);

// "{imageSubdir}/{imageSize}-{W}x{H}-q{quality}/{name}"; the config's imageSize is the label actually used.
std::string mapillary_output_path(const JobConfig& config, const PanoramaMetadata& metadata);

}  // namespace garvik::core::mapillary
