#include "commands/area_checks.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "commands/area_preview.h"
#include "platform/text/utf8.h"

namespace garvik::commands {

namespace json = platform::json;

namespace {

using json::Kind;

std::optional<double> finite_number(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::string text_or_empty(const json::Value* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The value of the first of the keys that the row holds at all, whatever that value is.
const json::Value* first_present(const json::Value& row, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (const json::Value* value = json_member(row, key)) return value;
  }
  return nullptr;
}

std::vector<protocol::AreaResultPoint> parse_points(const json::Value& result, std::string_view key, std::string_view status) {
  std::vector<protocol::AreaResultPoint> points;
  const json::Value* rows = json_member(result, key);
  if (rows == nullptr || !rows->is_array()) return points;
  for (const auto& row : *rows) {
    if (auto point = parse_result_point(row, status)) points.push_back(std::move(*point));
  }
  return points;
}

std::uint64_t count_or_length(const json::Value& result, std::string_view count_key, std::string_view list_key) {
  if (auto count = json_unsigned(json_member(result, count_key))) return *count;
  const json::Value* list = json_member(result, list_key);
  return list != nullptr && list->is_array() ? list->size() : 0;
}

}  // namespace

const json::Value* json_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> json_unsigned(const json::Value* value) {
  if (value == nullptr || json::kind_of(*value) != Kind::unsigned_integer) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<std::int64_t> json_signed(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  switch (json::kind_of(*value)) {
    case Kind::negative_integer:
      return value->get<std::int64_t>();
    case Kind::unsigned_integer:
      if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(value->get<std::uint64_t>());
    default:
      return std::nullopt;
  }
}

std::expected<void, Error> validate_area_metadata_request(const protocol::AreaMetadataRequest& request) {
  if (request.bounds_coordinates.size() < 3) return std::unexpected(Error("Area requires at least three coordinates."));
  const double distance = request.crawling_distance_meters;
  if (!std::isfinite(distance) || distance < 10) {
    return std::unexpected(Error("Search density distance must be at least 10 meters."));
  }
  return {};
}

std::expected<std::string, Error> validate_area_job_id(std::string_view job_id) {
  const std::string_view trimmed = platform::text::trim(job_id);
  const bool valid = !trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!valid) return std::unexpected(Error("Area job id is invalid."));
  return std::string(trimmed);
}

std::optional<protocol::AreaResultPoint> parse_result_point(const json::Value& row, std::string_view status) {
  const json::Value* location = first_present(row, {"location", "point", "checkedLocation"});
  if (location == nullptr) return std::nullopt;
  const auto lat = finite_number(json_member(*location, "lat"));
  const auto lng = finite_number(json_member(*location, "lng"));
  if (!lat || !lng) return std::nullopt;

  protocol::AreaResultPoint point;
  point.lat = *lat;
  point.lng = *lng;
  point.pano_id = text_or_empty(first_present(row, {"panoId", "panoid"}));
  point.status = std::string(status);
  point.message = text_or_empty(first_present(row, {"message", "error"}));
  if (const json::Value* date = json_member(row, "date")) {
    point.year = json_signed(json_member(*date, "year"));
    point.month = json_signed(json_member(*date, "month"));
    point.day = json_signed(json_member(*date, "day"));
  }
  const json::Value* source = json_member(row, "source");
  point.source = source != nullptr && source->is_string() ? source->get<std::string>() : "area-metadata";
  point.copyright = text_or_empty(json_member(row, "copyright"));
  return point;
}

protocol::AreaMetadataResult build_area_metadata_result(const json::Value& result, std::string output_path,
                                              protocol::AreaMetadataOutputFiles files, std::int64_t now_millis) {
  auto success = parse_points(result, "successResults", "success");
  auto errors = parse_points(result, "errorResults", "error");

  protocol::AreaMetadataResult out;
  out.success_count = count_or_length(result, "successCount", "successResults");
  out.error_count = count_or_length(result, "errorCount", "errorResults");
  out.unique_pano_ids = count_or_length(result, "uniquePanoIdCount", "uniquePanoIds");
  out.checked_locations = json_unsigned(json_member(result, "checkedLocations")).value_or(0);
  out.download_time = json_signed(json_member(result, "downloadTime")).value_or(now_millis);
  out.duration_millis = json_signed(json_member(result, "durationMillis")).value_or(0);
  if (const json::Value* coverage_qa = json_member(result, "coverageQa")) out.coverage_qa = *coverage_qa;

  protocol::AreaPreviewLayers& layers = out.preview_layers;
  layers.success = thin_preview_points(std::move(success), protocol::area_preview_success_limit);
  layers.errors = thin_preview_points(std::move(errors), protocol::area_preview_error_limit);
  layers.clusters = build_preview_clusters(layers.success, layers.errors);
  layers.total_success = out.success_count;
  layers.total_errors = out.error_count;
  layers.sampled = protocol::area_preview_is_sampled(layers.total_success, layers.total_errors);
  for (const auto& point : layers.success) out.preview_locations.push_back({point.lat, point.lng});

  if (!platform::text::is_blank(output_path)) {
    out.output_path = std::move(output_path);
  } else {
    out.output_path = text_or_empty(json_member(result, "outputPath"));
  }
  if (!files.json.empty()) {
    out.files = std::move(files);
  } else if (const json::Value* named = json_member(result, "files")) {
    out.files.json = text_or_empty(json_member(*named, "json"));
    out.files.panoids_txt = text_or_empty(json_member(*named, "panoidsTxt"));
  }
  return out;
}

}  // namespace garvik::commands
