#pragma once
// Records of a finished area metadata job as the result commands answer it: counts, the paths of the result files,
// the controller's coverage report unchanged, and preview layers thinned so that a map can draw them. Only the
// file paths are ever read (from the controller's "files" object); the rest is written as free values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/area_request_records.h"
#include "platform/error/error.h"
#include "platform/json/record.h"

namespace garvik::protocol {

namespace json = platform::json;

// An empty path stands for a file the result does not name.
struct AreaMetadataOutputFiles {
  std::string json;
  std::string panoids_txt;
  std::string metadata_csv;
  std::string success_json;
  std::string errors_json;
  std::string summary_json;

  bool operator==(const AreaMetadataOutputFiles&) const = default;
};

struct AreaResultPoint {
  double lat = 0;
  double lng = 0;
  std::string pano_id;
  std::string status;  // "success" or "error"
  std::string message;
  std::optional<std::int64_t> year;
  std::optional<std::int64_t> month;
  std::optional<std::int64_t> day;
  std::string source = "area-metadata";
  std::string copyright;

  bool operator==(const AreaResultPoint&) const = default;
};

struct AreaPreviewCluster {
  double lat = 0;
  double lng = 0;
  std::uint64_t count = 0;
  std::string status;  // a cluster never mixes "success" and "error"

  bool operator==(const AreaPreviewCluster&) const = default;
};

inline constexpr std::size_t area_preview_success_limit = 5000;
inline constexpr std::size_t area_preview_error_limit = 2500;
inline constexpr std::size_t area_preview_cluster_limit = 1200;

struct AreaPreviewLayers {
  std::vector<AreaResultPoint> success;  // at most area_preview_success_limit
  std::vector<AreaResultPoint> errors;   // at most area_preview_error_limit
  std::vector<AreaPreviewCluster> clusters;
  std::uint64_t total_success = 0;
  std::uint64_t total_errors = 0;
  bool sampled = false;

  bool operator==(const AreaPreviewLayers&) const = default;
};

// "sampled" as the layers report it: the totals exceed what the layers may hold.
bool area_preview_is_sampled(std::uint64_t total_success, std::uint64_t total_errors);

struct AreaMetadataResult {
  std::string output_path;
  AreaMetadataOutputFiles files;
  std::uint64_t success_count = 0;
  std::uint64_t error_count = 0;
  std::uint64_t unique_pano_ids = 0;
  std::uint64_t checked_locations = 0;
  std::int64_t download_time = 0;
  std::int64_t duration_millis = 0;
  json::Value coverage_qa;  // null when the result has none
  std::vector<AreaPoint> preview_locations;  // one per point of previewLayers.success, same order
  AreaPreviewLayers preview_layers;

  bool operator==(const AreaMetadataResult&) const = default;
};

}  // namespace garvik::protocol

template <>
struct garvik::platform::json::Record<garvik::protocol::AreaMetadataOutputFiles> {
  using F = garvik::protocol::AreaMetadataOutputFiles;
  static std::string empty() { return {}; }
  static constexpr std::string_view name = "AreaMetadataOutputFiles";
  static constexpr auto fields = std::tuple{
      defaulted("json", &F::json, empty),
      defaulted("panoidsTxt", &F::panoids_txt, empty),
      defaulted("metadataCsv", &F::metadata_csv, empty),
      defaulted("successJson", &F::success_json, empty),
      defaulted("errorsJson", &F::errors_json, empty),
      defaulted("summaryJson", &F::summary_json, empty),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::AreaResultPoint> {
  using P = garvik::protocol::AreaResultPoint;
  static constexpr std::string_view name = "AreaResultPoint";
  static constexpr auto fields = std::tuple{
      required("lat", &P::lat),         required("lng", &P::lng),
      required("panoId", &P::pano_id),  required("status", &P::status),
      required("message", &P::message), optional("year", &P::year),
      optional("month", &P::month),     optional("day", &P::day),
      required("source", &P::source),   required("copyright", &P::copyright),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::AreaPreviewCluster> {
  using C = garvik::protocol::AreaPreviewCluster;
  static constexpr std::string_view name = "AreaPreviewCluster";
  static constexpr auto fields = std::tuple{
      required("lat", &C::lat),
      required("lng", &C::lng),
      required("count", &C::count),
      required("status", &C::status),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::AreaPreviewLayers> {
  using L = garvik::protocol::AreaPreviewLayers;
  static constexpr std::string_view name = "AreaPreviewLayers";
  static constexpr auto fields = std::tuple{
      required("success", &L::success),
      required("errors", &L::errors),
      required("clusters", &L::clusters),
      required("totalSuccess", &L::total_success),
      required("totalErrors", &L::total_errors),
      required("sampled", &L::sampled),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::AreaMetadataResult> {
  using R = garvik::protocol::AreaMetadataResult;
  static constexpr std::string_view name = "AreaMetadataResult";
  static constexpr auto fields = std::tuple{
      required("outputPath", &R::output_path),
      required("files", &R::files),
      required("successCount", &R::success_count),
      required("errorCount", &R::error_count),
      required("uniquePanoIds", &R::unique_pano_ids),
      required("checkedLocations", &R::checked_locations),
      required("downloadTime", &R::download_time),
      required("durationMillis", &R::duration_millis),
      required("coverageQa", &R::coverage_qa),
      required("previewLocations", &R::preview_locations),
      required("previewLayers", &R::preview_layers),
  };
};
