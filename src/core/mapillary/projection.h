#pragma once
// Whether a downloaded image is a panorama or a perspective photo, judged from what lies beside it on disk: the
// manifest row of a job that wrote it, or its record in a Mapillary dataset folder (input.json with the folder's
// config.json). Reads files only; safe on any thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/job_config.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::core::mapillary {

// What a search through one dataset's input.json knows so far. `config.mapillary.image_size` is overwritten while
// candidate sizes are tried.
struct ProjectionLookup {
  std::optional<std::string> image_type;  // "panorama" or "perspective" once a record matched
  JobConfig config;
  std::filesystem::path output_dir;  // canonical
  std::filesystem::path image_path;  // canonical
};

// Walks from the image's folder up to the root. The first manifest row naming the image with a known image type
// answers; the first Mapillary dataset folder met answers or fails, never passing the question further up. None
// when nothing above the image knows it. A path that does not exist is an error, not "unknown".
std::expected<std::optional<std::string>, Error> detect_image_projection(std::string_view image_path);

// Streams input.json once through the shared record checks, so a bad record fails the lookup even after the match.
std::expected<void, Error> find_mapillary_metadata_record(const std::filesystem::path& input_json,
                                                          ProjectionLookup& lookup);

// Tries each size label's output path for the record against the image path; the first match sets the image type.
std::expected<void, Error> match_mapillary_record_to_image(std::string_view id, const platform::json::Value& record,
                                                           ProjectionLookup& lookup);

// Paths equal component by component: repeated separators, "." parts and a trailing separator do not count.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace garvik::core::mapillary
