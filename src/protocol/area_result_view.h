#pragma once
// The controller's area result document as garvik reads it: for the result record with its preview layers, and
// for the export files saved beside it. Unlike the other replies it is read by hand, not through a record table:
// its rows name their position under one of three keys and their panorama id and message under one of two, and
// every member has a fallback, so nothing here fails on a malformed result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "protocol/area_result_records.h"

namespace garvik::protocol {

// One row of successResults or errorResults; nothing when it has no finite position. The point takes `status`
// whatever the row's own status says.
std::optional<AreaResultPoint> read_area_result_point(const platform::json::Value& row, std::string_view status);

struct AreaResultView {
  std::vector<AreaResultPoint> success_points, error_points;  // the rows with a finite position
  // successCount, errorCount and uniquePanoIdCount, else the length of their lists.
  std::uint64_t success_count = 0, error_count = 0, unique_pano_id_count = 0;
  std::uint64_t checked_locations = 0;
  std::optional<std::int64_t> download_time, duration_millis;
  std::optional<platform::json::Value> coverage_qa;  // as it came, whenever the key is there
  std::string output_path;
  // The result's own json and panoidsTxt paths, whenever its files key is there.
  std::optional<AreaMetadataOutputFiles> files;
  // The files member read as the whole record, when it is one.
  std::optional<AreaMetadataOutputFiles> recorded_files;
};

AreaResultView read_area_result(const platform::json::Value& result);

// A success row as the metadata table shows it: only its own keys, numbers of any kind for the position.
struct AreaResultTableRow {
  std::string pano_id;
  std::optional<double> lat, lng;
  std::optional<std::int64_t> year, month, day;
  std::string copyright;
};

// What the export files take from a result. The lists and members copied into the files are the result's own
// values (an empty array or null in their place), so the view must not outlive the result it was read from.
struct AreaResultExportView {
  const platform::json::Value* success_results = nullptr;  // an array
  const platform::json::Value* error_results = nullptr;    // an array
  std::vector<std::string> unique_pano_ids;                // the texts of uniquePanoIds
  std::uint64_t unique_pano_id_length = 0;                 // its length, texts or not
  std::vector<AreaResultTableRow> success_rows;
  std::uint64_t checked_locations = 0;
  std::optional<std::int64_t> download_time, duration_millis;
  const platform::json::Value* coverage = nullptr;     // or null
  const platform::json::Value* coverage_qa = nullptr;  // or null
  const platform::json::Value* input = nullptr;        // or null
  std::string job_id;                                   // a text, else empty
};

AreaResultExportView read_area_result_export(const platform::json::Value& result);

}  // namespace garvik::protocol
