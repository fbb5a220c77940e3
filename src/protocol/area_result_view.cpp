/*
 * Reads the controller's area result document into two views. read_area_result copies what it
 * needs and keeps only rows with a usable position, while read_area_result_export points into the
 * document for the parts passed on whole and makes a table row of every success row, with or
 * without a position. Both rest on the same small helpers, which turn a missing or wrongly typed
 * member into no value, an empty text or a shared empty array, so callers need no error path.
 */
#include "protocol/area_result_view.h"

#include <initializer_list>

namespace garvik::protocol {

namespace {

namespace json = platform::json;
using json::json_finite_number;
using json::json_member;
using json::json_member_or_null;
using json::json_signed;
using json::json_unsigned;

std::optional<double> any_number(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::string text_or_empty(const json::Value* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The value of the first of the keys that the row holds at all, whatever that value is.
const json::Value* first_present(const json::Value& row, std::initializer_list<std::string_view> keys) {
  // Presence decides, not usefulness: in {"panoId":null,"panoid":"x"} the null wins, and
  // text_or_empty then makes the id empty.
  for (auto key : keys) {
    if (const json::Value* value = json_member(row, key)) return value;
  }
  return nullptr;
}

const json::Value& array_or_empty(const json::Value& result, std::string_view key) {
  // Static because callers get a reference and the export view even stores its address; a local
  // array would be gone by then.
  static const json::Value empty = json::Value::array();
  const json::Value* value = json_member(result, key);
  return value != nullptr && value->is_array() ? *value : empty;
}

std::vector<AreaResultPoint> read_points(const json::Value& result, std::string_view key, std::string_view status) {
  std::vector<AreaResultPoint> points;
  for (const auto& row : array_or_empty(result, key)) {
    if (auto point = read_area_result_point(row, status)) points.push_back(std::move(*point));
  }
  return points;
}

// A given count is taken without comparing it to the list. The fallback counts raw rows, including
// those read_points drops: three rows, one without a position, give a count of 3 but two points.
std::uint64_t count_or_length(const json::Value& result, std::string_view count_key, std::string_view list_key) {
  if (auto count = json_unsigned(json_member(result, count_key))) return *count;
  return array_or_empty(result, list_key).size();
}

}  // namespace

std::optional<AreaResultPoint> read_area_result_point(const json::Value& row, std::string_view status) {
  const json::Value* location = first_present(row, {"location", "point", "checkedLocation"});
  if (location == nullptr) return std::nullopt;
  const auto lat = json_finite_number(json_member(*location, "lat"));
  const auto lng = json_finite_number(json_member(*location, "lng"));
  // A row whose first location key holds no usable pair is dropped here, even if a later key such
  // as "point" has a good one.
  if (!lat || !lng) return std::nullopt;

  AreaResultPoint point;
  point.lat = *lat;
  point.lng = *lng;
  point.pano_id = text_or_empty(first_present(row, {"panoId", "panoid"}));
  point.status = std::string(status);
  point.message = text_or_empty(first_present(row, {"message", "error"}));
  // Each part of the date stands alone, so a row with only a year keeps that year and leaves month
  // and day unset.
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

AreaResultView read_area_result(const json::Value& result) {
  AreaResultView view;
  view.success_points = read_points(result, "successResults", "success");
  view.error_points = read_points(result, "errorResults", "error");
  view.success_count = count_or_length(result, "successCount", "successResults");
  view.error_count = count_or_length(result, "errorCount", "errorResults");
  view.unique_pano_id_count = count_or_length(result, "uniquePanoIdCount", "uniquePanoIds");
  view.checked_locations = json_unsigned(json_member(result, "checkedLocations")).value_or(0);
  view.download_time = json_signed(json_member(result, "downloadTime"));
  view.duration_millis = json_signed(json_member(result, "durationMillis"));
  if (const json::Value* coverage_qa = json_member(result, "coverageQa")) view.coverage_qa = *coverage_qa;
  view.output_path = text_or_empty(json_member(result, "outputPath"));
  if (const json::Value* named = json_member(result, "files")) {
    view.files = AreaMetadataOutputFiles{};
    view.files->json = text_or_empty(json_member(*named, "json"));
    view.files->panoids_txt = text_or_empty(json_member(*named, "panoidsTxt"));
  }
  // All or nothing, unlike the two paths above: with {"json":"a","panoidsTxt":3} files still holds
  // "a", but recorded_files stays unset. A missing key is read as null, which is no record either.
  if (auto recorded = json::read<AreaMetadataOutputFiles>(json_member_or_null(result, "files"))) {
    view.recorded_files = std::move(*recorded);
  }
  return view;
}

AreaResultExportView read_area_result_export(const json::Value& result) {
  AreaResultExportView view;
  view.success_results = &array_or_empty(result, "successResults");
  view.error_results = &array_or_empty(result, "errorResults");
  const json::Value& ids = array_or_empty(result, "uniquePanoIds");
  // Counts every entry, while the loop below keeps only texts: ["a",5,"a"] gives a length of 3 and
  // two ids, since repeated ids are not removed here.
  view.unique_pano_id_length = ids.size();
  for (const auto& id : ids) {
    if (id.is_string()) view.unique_pano_ids.push_back(id.get<std::string>());
  }
  for (const auto& row : *view.success_results) {
    // Stands in for a missing location or date so that the lookups below find nothing. It lives
    // for one pass only, which is enough because the row copies its values out.
    const json::Value empty;
    const json::Value* location = json_member(row, "location");
    const json::Value* date = json_member(row, "date");
    const json::Value& at = location ? *location : empty;
    const json::Value& on = date ? *date : empty;
    // No row is skipped, so success_rows has the same length and order as success_results; a
    // missing position leaves lat and lng unset.
    view.success_rows.push_back({.pano_id = text_or_empty(json_member(row, "panoId")),
                                 .lat = any_number(json_member(at, "lat")),
                                 .lng = any_number(json_member(at, "lng")),
                                 .year = json_signed(json_member(on, "year")),
                                 .month = json_signed(json_member(on, "month")),
                                 .day = json_signed(json_member(on, "day")),
                                 .copyright = text_or_empty(json_member(row, "copyright"))});
  }
  view.checked_locations = json_unsigned(json_member(result, "checkedLocations")).value_or(0);
  view.download_time = json_signed(json_member(result, "downloadTime"));
  view.duration_millis = json_signed(json_member(result, "durationMillis"));
  // Addresses of references, so these three are not nullptr after this; an absent member shows as
  // a JSON null and has to be tested as one.
  view.coverage = &json_member_or_null(result, "coverage");
  view.coverage_qa = &json_member_or_null(result, "coverageQa");
  view.input = &json_member_or_null(result, "input");
  view.job_id = text_or_empty(json_member(result, "jobId"));
  return view;
}

}  // namespace garvik::protocol
