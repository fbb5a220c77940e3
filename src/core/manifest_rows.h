#pragma once
// The constructors of ManifestRow and the two classifiers that derive a row's stage, failure_stage and
// failure_category from its status and error text. Pure functions: they touch no file and keep no state.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/depth_map_outcome.h"
#include "core/manifest_row.h"
#include "core/panorama_metadata.h"

namespace garvik::core {

// "tiles", "metadata", "write" or "done".
std::string classify_failure_stage(std::string_view status, std::string_view error);
// "tile_error", "metadata_error", "integrity_error", "download_error", the empty text, or the status itself.
std::string classify_failure_category(std::string_view status, std::string_view error);

// Rows that carry only an id, a status and an error (provider "google").
ManifestRow build_status_row(std::string_view panoid, std::string_view status, std::uint8_t zoom,
                             std::string_view error);
ManifestRow build_failure_row(std::string_view panoid, std::string_view status, std::uint8_t zoom,
                              std::string_view error);
// The same for a given provider ("google" when empty); Mapillary rows leave zoom empty.
ManifestRow build_source_status_row(std::string_view provider, std::string_view panoid, std::string_view status,
                                    std::uint8_t zoom, std::string_view error);
ManifestRow build_source_failure_row(std::string_view provider, std::string_view panoid, std::string_view status,
                                     std::uint8_t zoom, std::string_view error);

// Rows filled from the item's metadata, its image and its depth map outcome.
ManifestRow build_metadata_row(const PanoramaMetadata& metadata, std::string_view status, std::uint8_t zoom,
                               std::string_view file_name, std::string_view error, std::uint32_t width,
                               std::uint32_t height, const DepthMapOutcome& depth_map);
// build_metadata_row with status "failed".
ManifestRow build_written_row(const PanoramaMetadata& metadata, std::uint8_t zoom, std::string_view file_name,
                              std::string_view error, std::uint32_t width, std::uint32_t height,
                              const DepthMapOutcome& depth_map);

}  // namespace garvik::core
