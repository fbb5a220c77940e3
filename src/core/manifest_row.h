#pragma once
// ManifestRow: the outcome of one item, one row of download_manifest.csv (a column per field, all text but
// schemaVersion). The same names are the keys of its JSON form. A manifest read back takes "google" for an absent provider
// column, 0 for an absent schemaVersion and the empty text for any other absent column; a present empty cell stays
// empty.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/csv/csv.h"
#include "platform/error/error.h"
#include "platform/json/record.h"

namespace garvik::core {

namespace json = platform::json;

inline constexpr std::uint32_t manifest_schema_version = 1;

struct ManifestRow {
  std::string provider;
  std::string source_id;
  std::string captured_at;
  std::string image_type;
  std::string sequence_id;
  std::string metadata_path;
  std::uint32_t schema_version = manifest_schema_version;
  std::string panoid;
  std::string status;            // ItemStatus: success, exists, failed, no_metadata, no_streetview, cancelled
  std::string stage;             // tiles, metadata, write, done
  std::string failure_stage;     // empty for success, exists and cancelled
  std::string failure_category;  // tile_error, metadata_error, integrity_error, download_error, no_metadata, ...
  std::string lat;
  std::string lon;
  std::string year;
  std::string month;
  std::string heading;
  std::string width;
  std::string height;
  std::string zoom;
  std::string filename;          // relative to the output directory, '/' separated
  std::string depth_map_status;  // saved, missing, error, disabled, or empty
  std::string depth_map_path;
  std::string depth_map_width;
  std::string depth_map_height;
  std::string depth_map_error;
  std::string error;

  bool operator==(const ManifestRow&) const = default;
};

// Column number 0..26 of a header name (exact match), or none for a column the reader skips.
std::optional<std::size_t> manifest_row_column_index(std::string_view name);

void write_manifest_header(std::string& out);
void write_manifest_row(std::string& out, const ManifestRow& row);
// One CSV record as a row, by header names (by position when headers is empty).
std::expected<ManifestRow, Error> read_manifest_row(const std::vector<std::string>& headers,
                                                     const platform::csv::Row& record);

}  // namespace garvik::core

template <>
struct garvik::platform::json::Record<garvik::core::ManifestRow> {
  using R = garvik::core::ManifestRow;
  static std::string empty() { return {}; }
  static constexpr std::string_view name = "ManifestRow";
  static constexpr auto fields = std::tuple{
      defaulted("provider", &R::provider, [] { return std::string("google"); }),
      defaulted("source_id", &R::source_id, empty),
      defaulted("captured_at", &R::captured_at, empty),
      defaulted("image_type", &R::image_type, empty),
      defaulted("sequence_id", &R::sequence_id, empty),
      defaulted("metadata_path", &R::metadata_path, empty),
      defaulted("schemaVersion", &R::schema_version, [] { return std::uint32_t{0}; }),
      defaulted("panoid", &R::panoid, empty),
      defaulted("status", &R::status, empty),
      defaulted("stage", &R::stage, empty),
      defaulted("failure_stage", &R::failure_stage, empty),
      defaulted("failure_category", &R::failure_category, empty),
      defaulted("lat", &R::lat, empty),
      defaulted("lon", &R::lon, empty),
      defaulted("year", &R::year, empty),
      defaulted("month", &R::month, empty),
      defaulted("heading", &R::heading, empty),
      defaulted("width", &R::width, empty),
      defaulted("height", &R::height, empty),
      defaulted("zoom", &R::zoom, empty),
      defaulted("filename", &R::filename, empty),
      defaulted("depthMapStatus", &R::depth_map_status, empty),
      defaulted("depthMapPath", &R::depth_map_path, empty),
      defaulted("depthMapWidth", &R::depth_map_width, empty),
      defaulted("depthMapHeight", &R::depth_map_height, empty),
      defaulted("depthMapError", &R::depth_map_error, empty),
      defaulted("error", &R::error, empty),
  };
};
