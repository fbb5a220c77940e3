/*
 * Builds manifest rows from an item's id or metadata, its status and its error text. The short
 * builders all end in build_source_status_row, and build_written_row ends in build_metadata_row;
 * these two fill the row and call classify, which derives the stage and failure columns. Mapillary
 * rows differ in that values which are missing or do not apply are left empty.
 */
#include "core/manifest_rows.h"

#include <charconv>

#include <fmt/format.h>

#include "platform/text/ascii.h"

namespace garvik::core {

namespace {

using platform::text::ascii_lower;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool is_finished_status(std::string_view status) {
  return status == "exists" || status == "cancelled" || status == "success";
}

// Reads status and error from the row itself, so both must be set before the call. A finished
// status keeps its stage but gets an empty failure_stage.
void classify(ManifestRow& row) {
  row.stage = classify_failure_stage(row.status, row.error);
  row.failure_stage = is_finished_status(row.status) ? "" : row.stage;
  row.failure_category = classify_failure_category(row.status, row.error);
}

std::string provider_or_google(std::string_view provider) {
  return provider.empty() ? "google" : std::string(provider);
}

// Shortest decimal that reads back as the same number, never in exponent form ("90", "12.5").
std::string shortest_fixed(double value) {
  // Room for any double without an exponent: the largest has 309 digits before the point, and the
  // smallest need over 320 after it. to_chars writes no terminating zero, so the text is cut at
  // end.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, end);
}

}  // namespace

std::string classify_failure_stage(std::string_view status, std::string_view error) {
  // Only "failed" looks at the error text. The words are found anywhere in it, in any letter case,
  // and the first match wins: "Metadata tile missing" gives "tiles", not "metadata".
  if (status == "failed") {
    std::string lower = ascii_lower(error);
    if (contains(lower, "tile")) return "tiles";
    if (contains(lower, "metadata") || error.empty()) return "metadata";
    return "write";
  }
  if (status == "no_metadata" || status == "no_streetview") return "metadata";
  return "done";
}

std::string classify_failure_category(std::string_view status, std::string_view error) {
  // An empty or finished status has no category, even when an error text is present.
  if (status.empty() || is_finished_status(status)) return "";
  if (status == "failed") {
    std::string lower = ascii_lower(error);
    if (contains(lower, "tile")) return "tile_error";
    if (contains(lower, "metadata")) return "metadata_error";
    if (contains(lower, "integrity")) return "integrity_error";
    // An empty error also lands here, though its stage is "metadata". An integrity error that
    // names neither tile nor metadata has the stage "write".
    return "download_error";
  }
  // Other statuses are their own category, so "no_metadata" stays "no_metadata" whatever the error
  // says.
  return std::string(status);
}

ManifestRow build_source_status_row(std::string_view provider, std::string_view panoid, std::string_view status,
                                    std::uint8_t zoom, std::string_view error) {
  ManifestRow row;
  row.provider = provider_or_google(provider);
  row.source_id = panoid;
  row.panoid = panoid;
  row.status = status;
  row.error = error;
  // Tests the provider as passed in; an empty one was stored as "google" and so keeps its zoom.
  // to_string widens the 8-bit zoom to an int, so 3 becomes "3", not a control character.
  row.zoom = provider == "mapillary" ? "" : std::to_string(zoom);
  row.schema_version = manifest_schema_version;
  classify(row);
  return row;
}

ManifestRow build_source_failure_row(std::string_view provider, std::string_view panoid, std::string_view status,
                                     std::uint8_t zoom, std::string_view error) {
  return build_source_status_row(provider, panoid, status, zoom, error);
}

ManifestRow build_status_row(std::string_view panoid, std::string_view status, std::uint8_t zoom,
                             std::string_view error) {
  return build_source_status_row("google", panoid, status, zoom, error);
}

ManifestRow build_failure_row(std::string_view panoid, std::string_view status, std::uint8_t zoom,
                              std::string_view error) {
  return build_status_row(panoid, status, zoom, error);
}

ManifestRow build_metadata_row(const PanoramaMetadata& metadata, std::string_view status, std::uint8_t zoom,
                               std::string_view file_name, std::string_view error, std::uint32_t width,
                               std::uint32_t height, const DepthMapOutcome& depth_map) {
  bool mapillary = metadata.provider == "mapillary";
  ManifestRow row;
  row.provider = provider_or_google(metadata.provider);
  row.source_id = metadata.panoid;
  row.panoid = metadata.panoid;
  row.captured_at = metadata.captured_at;
  row.image_type = metadata.image_type.empty() ? "panorama" : metadata.image_type;
  row.sequence_id = metadata.sequence_id;
  row.metadata_path = metadata.metadata_path;
  row.schema_version = manifest_schema_version;
  row.status = status;
  row.error = error;
  // Has to come after status and error are set; earlier, it would classify empty texts.
  classify(row);
  // Always eight decimals, so 22.5431 is written "22.54310000".
  row.lat = fmt::format("{:.8f}", metadata.lat);
  row.lon = fmt::format("{:.8f}", metadata.lon);
  // For Mapillary a year or month of 0 means unknown and gives an empty cell; for other providers
  // it is written as "0" and "00". Months are padded to two digits: 4 becomes "04".
  row.year = mapillary && metadata.year == 0 ? "" : std::to_string(metadata.year);
  row.month = mapillary && metadata.month == 0 ? "" : fmt::format("{:02}", metadata.month);
  if (mapillary) {
    // An absent angle gives an empty cell, while a present angle of 0 is written "0", so the two
    // stay distinct.
    row.heading = metadata.compass_angle ? shortest_fixed(*metadata.compass_angle) : "";
  } else {
    row.heading = std::to_string(metadata.heading);
  }
  row.width = std::to_string(width);
  row.height = std::to_string(height);
  row.zoom = mapillary ? "" : std::to_string(zoom);
  row.filename = file_name;
  row.depth_map_status = depth_map.status;
  row.depth_map_path = depth_map.path;
  // An absent size becomes an empty cell, not "0".
  row.depth_map_width = depth_map.width ? std::to_string(*depth_map.width) : "";
  row.depth_map_height = depth_map.height ? std::to_string(*depth_map.height) : "";
  row.depth_map_error = depth_map.error;
  return row;
}

ManifestRow build_written_row(const PanoramaMetadata& metadata, std::uint8_t zoom, std::string_view file_name,
                              std::string_view error, std::uint32_t width, std::uint32_t height,
                              const DepthMapOutcome& depth_map) {
  // With the status fixed to "failed", the error text alone decides the stage and category: "tile
  // 404" gives "tiles" and "tile_error".
  return build_metadata_row(metadata, "failed", zoom, file_name, error, width, height, depth_map);
}

}  // namespace garvik::core
