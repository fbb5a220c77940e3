#pragma once
// Mapillary image ids and the id inputs of a Mapillary job. Unlike panorama ids, a bad Mapillary id is never
// skipped: the first bad id, foreign record or unreadable file fails the whole load with its message.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/job_config.h"
#include "core/job_preview.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::core::mapillary {

// A string of ASCII digits as it is, or a non-negative integer in decimal.
std::expected<std::string, Error> parse_mapillary_image_id(const platform::json::Value& value);
// A text id (a trimmed line or CSV field).
std::expected<std::string, Error> parse_mapillary_image_id_text(std::string_view text);

// Appends the ids of a JSON input (arrays, objects with an id key or a data/images member, bare ids).
std::expected<void, Error> walk_mapillary_json_input(const platform::json::Value& value, std::vector<std::string>& ids);

// The job's ids from its input files, its inline text, or (when neither is given) its complete metadata file.
std::expected<InputSummary, Error> load_mapillary_inputs(const JobConfig& config);

// Splits at runs of Unicode white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace garvik::core::mapillary
