/*
 * Carries dataset browse and selection-export messages between JSON and C++ aggregates. The
 * structs come first and hold only data; a Record specialization for each follows, whose tuple
 * ties every member to its camelCase JSON key. The json layer works through that tuple, descending
 * into nested records such as the filter in a request or the counts and rows in a reply. Table
 * order matters as well as the keys, because requests can also arrive as arrays and the direct
 * text form of a record follows it. A new member therefore needs both a struct line and a table
 * line.
 */
#pragma once
// Records of dataset browsing: the browse and selection-export requests with their row filter (read), and the
// browse reply with its counters and page rows (written as free values, every key present). Like the job records,
// and unlike the area records, they spell the panorama id "panoid" and the longitude "lon".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/record.h"

namespace garvik::protocol {

namespace json = platform::json;

// Three of the four members are strings, so positional initialization cannot catch a swap: {"q",
// "failed", "saved", true} means query, status, depth map status and missing-only, in that order.
struct DatasetFilter {
  std::string query;
  std::string status;
  std::string depth_map_status;
  bool missing_only = false;

  // The defaulted comparison covers every member, and the enclosing requests rely on it: their own
  // defaulted operator== would be deleted if this type had none.
  bool operator==(const DatasetFilter&) const = default;
};

// Reading stores the page numbers as sent, without any range check, so code that uses this record
// directly must be ready for 0 in both.
struct DatasetBrowseRequest {
  std::string manifest_path;
  DatasetFilter filter;
  std::uint64_t page = 0;       // counted from 1; the browser clamps it, 0 asks for page 1
  std::uint64_t page_size = 0;  // the browser keeps it within 25..200

  bool operator==(const DatasetBrowseRequest&) const = default;
};

// Takes the same filter as a browse request but no paging, since an export is not tied to one
// page.
struct DatasetSelectionExportRequest {
  std::string manifest_path;
  DatasetFilter filter;
  std::optional<std::string> destination_path;  // absent: the default place beside the manifest

  bool operator==(const DatasetSelectionExportRequest&) const = default;
};

// Every counter starts at zero, so a value-initialized DatasetCounts is already a complete reply
// for an empty dataset.
struct DatasetCounts {
  std::uint64_t success = 0;
  std::uint64_t existing = 0;
  std::uint64_t failed = 0;
  std::uint64_t no_metadata = 0;
  std::uint64_t no_streetview = 0;
  std::uint64_t missing_files = 0;
  std::uint64_t depth_saved = 0;
  std::uint64_t depth_missing = 0;
  std::uint64_t depth_error = 0;
  std::uint64_t depth_disabled = 0;

  bool operator==(const DatasetCounts&) const = default;
};

struct DatasetRow {
  std::string provider;
  std::string source_id;
  std::string image_type;
  std::string captured_at;
  std::string sequence_id;
  std::string metadata_path;
  std::uint64_t index = 0;
  std::string panoid;
  std::string status;
  std::string stage;
  std::string failure_stage;
  std::string failure_category;
  std::string lat;
  std::string lon;
  std::string year;
  std::string month;
  std::string heading;
  // The four sizes are optional so that an unknown size is written as null and cannot be mistaken
  // for a real 0.
  std::optional<std::uint32_t> expected_width;
  std::optional<std::uint32_t> expected_height;
  std::optional<std::uint32_t> actual_width;
  std::optional<std::uint32_t> actual_height;
  std::string zoom;
  std::string filename;
  std::string absolute_path;
  bool exists = false;
  // An empty file and an unknown size differ here: a stored 0 is written as 0, an unset value as
  // null.
  std::optional<std::uint64_t> file_size;
  std::string depth_map_status;
  std::string depth_map_path;
  bool depth_map_exists = false;
  std::string error;

  bool operator==(const DatasetRow&) const = default;
};

// The defaults describe page 1 of 1, which is what an empty dataset reports, but page_size starts
// at 0 and has to be filled in by whoever builds the reply.
struct DatasetBrowseResponse {
  std::string manifest_path;
  std::optional<std::string> run_summary_path;
  std::string output_dir;
  // Two separate totals, so a reader can tell an empty dataset from a filter that matched nothing:
  // 500 and 0 mean the latter, 0 and 0 the former.
  std::uint64_t total_rows = 0;
  std::uint64_t filtered_rows = 0;
  std::uint64_t page = 1;
  std::uint64_t page_size = 0;
  std::uint64_t page_count = 1;
  DatasetCounts counts;
  std::vector<DatasetRow> rows;

  bool operator==(const DatasetBrowseResponse&) const = default;
};

}  // namespace garvik::protocol

template <>
struct garvik::platform::json::Record<garvik::protocol::DatasetFilter> {
  using F = garvik::protocol::DatasetFilter;
  // This text reaches callers in error messages, for instance "invalid type: null, expected struct
  // DatasetFilter", so changing it changes what they see.
  static constexpr std::string_view name = "DatasetFilter";
  // All four keys must be present, even when a criterion is blank. The order is also the array
  // form: ["q","failed","saved",true] fills query, status, depthMapStatus and missingOnly.
  static constexpr auto fields = std::tuple{
      required("query", &F::query),
      required("status", &F::status),
      required("depthMapStatus", &F::depth_map_status),
      required("missingOnly", &F::missing_only),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::DatasetBrowseRequest> {
  using R = garvik::protocol::DatasetBrowseRequest;
  static constexpr std::string_view name = "DatasetBrowseRequest";
  // Usize sets how the two numbers are checked and named in errors: -1, 2.0 and "1" are all
  // refused with "expected usize", while 0 passes.
  static constexpr auto fields = std::tuple{
      required("manifestPath", &R::manifest_path),
      required("filter", &R::filter),
      required<Usize>("page", &R::page),
      required<Usize>("pageSize", &R::page_size),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::DatasetSelectionExportRequest> {
  using R = garvik::protocol::DatasetSelectionExportRequest;
  static constexpr std::string_view name = "DatasetSelectionExportRequest";
  // The destination uses optional_defaulted, so it may be null, left out of an object, or left off
  // the end of an array. It has to stay last for the two-element array ["m", filter] to keep
  // working.
  static constexpr auto fields = std::tuple{
      required("manifestPath", &R::manifest_path),
      required("filter", &R::filter),
      optional_defaulted("destinationPath", &R::destination_path),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::DatasetCounts> {
  using C = garvik::protocol::DatasetCounts;
  static constexpr std::string_view name = "DatasetCounts";
  // The keys must match what the page reads; the C++ names are free to change, the quoted ones are
  // not.
  static constexpr auto fields = std::tuple{
      required("success", &C::success),
      required("existing", &C::existing),
      required("failed", &C::failed),
      required("noMetadata", &C::no_metadata),
      required("noStreetview", &C::no_streetview),
      required("missingFiles", &C::missing_files),
      required("depthSaved", &C::depth_saved),
      required("depthMissing", &C::depth_missing),
      required("depthError", &C::depth_error),
      required("depthDisabled", &C::depth_disabled),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::DatasetRow> {
  using R = garvik::protocol::DatasetRow;
  static constexpr std::string_view name = "DatasetRow";
  // Thirty entries, one per member. The optional entries still write their key, with null for an
  // unset value, so a row has thirty keys whatever is known about the file.
  static constexpr auto fields = std::tuple{
      required("provider", &R::provider),
      required("sourceId", &R::source_id),
      required("imageType", &R::image_type),
      required("capturedAt", &R::captured_at),
      required("sequenceId", &R::sequence_id),
      required("metadataPath", &R::metadata_path),
      required("index", &R::index),
      required("panoid", &R::panoid),
      required("status", &R::status),
      required("stage", &R::stage),
      required("failureStage", &R::failure_stage),
      required("failureCategory", &R::failure_category),
      required("lat", &R::lat),
      required("lon", &R::lon),
      required("year", &R::year),
      required("month", &R::month),
      required("heading", &R::heading),
      optional("expectedWidth", &R::expected_width),
      optional("expectedHeight", &R::expected_height),
      optional("actualWidth", &R::actual_width),
      optional("actualHeight", &R::actual_height),
      required("zoom", &R::zoom),
      required("filename", &R::filename),
      required("absolutePath", &R::absolute_path),
      required("exists", &R::exists),
      optional("fileSize", &R::file_size),
      required("depthMapStatus", &R::depth_map_status),
      required("depthMapPath", &R::depth_map_path),
      required("depthMapExists", &R::depth_map_exists),
      required("error", &R::error),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::DatasetBrowseResponse> {
  using R = garvik::protocol::DatasetBrowseResponse;
  static constexpr std::string_view name = "DatasetBrowseResponse";
  // The summary path is the one top-level value that can be null; counts and rows are written
  // through their own tables above.
  static constexpr auto fields = std::tuple{
      required("manifestPath", &R::manifest_path),
      optional("runSummaryPath", &R::run_summary_path),
      required("outputDir", &R::output_dir),
      required("totalRows", &R::total_rows),
      required("filteredRows", &R::filtered_rows),
      required("page", &R::page),
      required("pageSize", &R::page_size),
      required("pageCount", &R::page_count),
      required("counts", &R::counts),
      required("rows", &R::rows),
  };
};
