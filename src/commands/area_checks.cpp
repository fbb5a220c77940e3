/*
 * Checks the input of area jobs and turns an area result into the reply the page shows. The checks
 * stop at the first broken rule and return its text. The JSON overload of the builder only reads
 * the result and hands it to the other, which thins the points, clusters what is left and keeps
 * the full counts beside them.
 */
#include "commands/area_checks.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "commands/area_preview.h"
#include "platform/text/utf8.h"

namespace garvik::commands {

namespace json = platform::json;

std::expected<void, Error> validate_area_metadata_request(const protocol::AreaMetadataRequest& request) {
  if (request.bounds_coordinates.size() < 3) return std::unexpected(Error("Area requires at least three coordinates."));
  const double distance = request.crawling_distance_meters;
  // NaN compares false with everything, so `distance < 10` alone would let it through; isfinite
  // stops it and positive infinity. 10 passes, 9.999 fails.
  if (!std::isfinite(distance) || distance < 10) {
    return std::unexpected(Error("Search density distance must be at least 10 meters."));
  }
  return {};
}

std::expected<std::string, Error> validate_area_job_id(std::string_view job_id) {
  const std::string_view trimmed = platform::text::trim(job_id);
  // all_of is true for an empty range, so emptiness needs its own test. The spelled-out ranges
  // keep the check independent of the locale.
  const bool valid = !trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!valid) return std::unexpected(Error("Area job id is invalid."));
  return std::string(trimmed);
}

protocol::AreaMetadataResult build_area_metadata_result(const json::Value& result, std::string output_path,
                                              protocol::AreaMetadataOutputFiles files, std::int64_t now_millis) {
  return build_area_metadata_result(protocol::read_area_result(result), std::move(output_path), std::move(files),
                                    now_millis);
}

// Takes the view by value so that its rows and strings can be moved out instead of copied.
protocol::AreaMetadataResult build_area_metadata_result(protocol::AreaResultView read, std::string output_path,
                                                        protocol::AreaMetadataOutputFiles files,
                                                        std::int64_t now_millis) {
  protocol::AreaMetadataResult out;
  out.success_count = read.success_count;
  out.error_count = read.error_count;
  out.unique_pano_ids = read.unique_pano_id_count;
  out.checked_locations = read.checked_locations;
  out.download_time = read.download_time.value_or(now_millis);
  // Only a missing duration becomes 0; a negative one is kept.
  out.duration_millis = read.duration_millis.value_or(0);
  if (read.coverage_qa) out.coverage_qa = std::move(*read.coverage_qa);

  protocol::AreaPreviewLayers& layers = out.preview_layers;
  layers.success = thin_preview_points(std::move(read.success_points), protocol::area_preview_success_limit);
  layers.errors = thin_preview_points(std::move(read.error_points), protocol::area_preview_error_limit);
  // Needs both thinned layers finished first, since the clusters are built from them and not from
  // all rows.
  layers.clusters = build_preview_clusters(layers.success, layers.errors);
  layers.total_success = out.success_count;
  layers.total_errors = out.error_count;
  // Decided by the reported counts, so 5001 successes mark the reply as sampled even if the result
  // carried a single row.
  layers.sampled = protocol::area_preview_is_sampled(layers.total_success, layers.total_errors);
  for (const auto& point : layers.success) out.preview_locations.push_back({point.lat, point.lng});

  out.output_path = !platform::text::is_blank(output_path) ? std::move(output_path) : std::move(read.output_path);
  // The sets are never merged: without a `json` path the caller's other paths are dropped too.
  if (!files.json.empty()) {
    out.files = std::move(files);
  } else if (read.files) {
    out.files = std::move(*read.files);
  }
  return out;
}

}  // namespace garvik::commands
