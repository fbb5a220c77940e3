/*
 * Pairs plain structs with json::Record specialisations that bind JSON keys to struct members. The
 * order of a fields tuple is both the key order in directly written text and the element position
 * when a record is read from a JSON array, so reordering one changes both formats. Default member
 * values make a fresh export document well formed: its criteria name every category and its
 * summary holds a zero for each category and confidence level. The real figures are not derived
 * here; the code that builds a document has to set them.
 */
#pragma once
// Records of the two area exports: the selection export request with its rows, the retry-candidate export request
// (read), and the retry-candidate document written as the export's JSON file (pretty text, declared order) whose
// source, criteria, summary and probe-fact blocks also go into the GeoJSON file as free values.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/area_request_records.h"
#include "platform/error/error.h"
#include "platform/json/record.h"

namespace garvik::protocol {

namespace json = platform::json;

// The date parts are independent of each other: a row may have a year and a day but no month.
// Reading checks only that they are integers, so a day of -3 is accepted.
struct AreaSelectionExportRow {
  std::string pano_id;
  double lat = 0;
  double lng = 0;
  std::optional<std::int64_t> year;
  std::optional<std::int64_t> month;
  std::optional<std::int64_t> day;
  std::string source;
  std::string status;
  std::string message;

  bool operator==(const AreaSelectionExportRow&) const = default;
};

// A request without rows is refused, while an empty list is accepted.
struct AreaSelectionExportRequest {
  std::string output_path;
  std::optional<std::string> destination_path;  // absent or blank: a default name beside output_path
  std::vector<AreaSelectionExportRow> rows;

  bool operator==(const AreaSelectionExportRequest&) const = default;
};

struct AreaRetryExportRequest {
  std::string output_path;
  std::optional<std::string> destination_dir;  // absent or blank: the folder of output_path

  bool operator==(const AreaRetryExportRequest&) const = default;
};

// The categories and confidence levels a candidate may have; the summary counts every one, 0 included.
inline constexpr std::array<std::string_view, 4> retry_candidate_categories = {
    "no-probes-planned", "unprocessed", "probes-failed", "low-confidence-gap"};
// A level added here also gets a zero entry in by_confidence. The categories above feed
// by_category in the same way, and the default criteria as well.
inline constexpr std::array<std::string_view, 3> retry_confidence_levels = {"high", "medium", "low"};

// Positional initialisers must follow the order south, west, north, east: {1, 2, 1.5, 2.5} spans
// latitudes 1 to 1.5 and longitudes 2 to 2.5.
struct CellBounds {
  double south = 0;
  double west = 0;
  double north = 0;
  double east = 0;

  bool operator==(const CellBounds&) const = default;
};

// The struct does not tie its counts to each other, so the code that fills them keeps them
// consistent. A cell whose four probes all failed is {4, 0, 4, 0}.
struct ProbeFacts {
  std::uint64_t planned_probes = 0;
  std::uint64_t checked_probes = 0;
  std::uint64_t failed_probes = 0;
  std::uint64_t unprocessed_probes = 0;

  bool operator==(const ProbeFacts&) const = default;
};

// category and confidence_level are plain strings and are not checked here. They should be words
// from the two arrays above, because the summary's maps are keyed by those same words.
struct AreaRetryCandidate {
  std::string cell_id;
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  CellBounds bounds;
  AreaPoint center;
  std::string category;
  std::string confidence_level;
  double confidence_score = 0;
  std::vector<std::string> reason_codes;
  bool retry_recommended = true;
  ProbeFacts probe_facts;

  bool operator==(const AreaRetryCandidate&) const = default;
};

// These two schema versions are separate from the document's own schema_version, although all
// three start at 1.
struct RetryExportSource {
  std::string result_file;
  std::uint64_t coverage_qa_schema_version = 1;
  std::uint64_t gap_classification_schema_version = 1;
  std::string classifier_version;
  std::string confidence_model;

  bool operator==(const RetryExportSource&) const = default;
};

struct RetryExportCriteria {
  bool retry_recommended = true;
  // The braces select the iterator-range constructor, since an array iterator does not convert to
  // std::string. Each view becomes an owned string, and the array's order is kept rather than
  // sorted.
  std::vector<std::string> categories{retry_candidate_categories.begin(), retry_candidate_categories.end()};

  bool operator==(const RetryExportCriteria&) const = default;
};

// Declared ahead of RetryExportSummary because its member initialisers call both functions. Each
// call builds a new map, so counting in one summary leaves the others alone.
std::map<std::string, std::uint64_t> zero_counts_by_category();
std::map<std::string, std::uint64_t> zero_counts_by_confidence();

// The totals are set by the builder of the document and must agree with its candidates. One
// candidate with four failed probes means count 1, by_category["probes-failed"] 1, planned_probes
// 4 and failed_probes 4. Categories that are not touched still appear as 0, because the maps start
// out with every key.
struct RetryExportSummary {
  std::uint64_t count = 0;
  std::map<std::string, std::uint64_t> by_category = zero_counts_by_category();
  std::map<std::string, std::uint64_t> by_confidence = zero_counts_by_confidence();
  std::uint64_t planned_probes = 0;
  std::uint64_t checked_probes = 0;
  std::uint64_t failed_probes = 0;
  std::uint64_t unprocessed_probes = 0;

  bool operator==(const RetryExportSummary&) const = default;
};

// The writer takes the document as const and emits it as it stands. Sorting the candidates,
// filling the summary and setting the time must therefore be finished before the text is written.
struct AreaRetryCandidateExport {
  std::uint64_t schema_version = 1;
  std::string export_version = "p6.3-retry-candidates-v1";
  std::string type = "area-retry-candidates";
  std::int64_t generated_at_millis = 0;
  RetryExportSource source;
  RetryExportCriteria criteria;
  // Holds free-form JSON and is null until set. Its object keys are written sorted, not in the
  // order they were parsed.
  json::Value source_context;
  RetryExportSummary summary;
  std::vector<AreaRetryCandidate> candidates;  // by row, then column, then cell id

  bool operator==(const AreaRetryCandidateExport&) const = default;
};

// The export's .json file content.
std::string write_area_retry_candidate_export_text(const AreaRetryCandidateExport& document);

}  // namespace garvik::protocol

// A row is read from an object or from an array of exactly nine elements. In an object the date
// keys may be missing or null, but in an array they must hold their places as null, so a row of
// eight elements is refused even though three fields are optional.
template <>
struct garvik::platform::json::Record<garvik::protocol::AreaSelectionExportRow> {
  using R = garvik::protocol::AreaSelectionExportRow;
  static constexpr std::string_view name = "AreaSelectionExportRow";
  static constexpr auto fields = std::tuple{
      required("panoId", &R::pano_id), required("lat", &R::lat),       required("lng", &R::lng),
      optional("year", &R::year),      optional("month", &R::month),   optional("day", &R::day),
      required("source", &R::source),  required("status", &R::status), required("message", &R::message),
  };
};

// A defaulted field may be left off the end of an array, but here the required rows come after the
// destination. An array must therefore carry all three elements, with null for no destination,
// while an object can simply omit the key.
template <>
struct garvik::platform::json::Record<garvik::protocol::AreaSelectionExportRequest> {
  using R = garvik::protocol::AreaSelectionExportRequest;
  static constexpr std::string_view name = "AreaSelectionExportRequest";
  static constexpr auto fields = std::tuple{
      required("outputPath", &R::output_path),
      optional_defaulted("destinationPath", &R::destination_path),
      required("rows", &R::rows),
  };
};

// The defaulted destination is the last field, so the one-element array ["/a/area.json"] is a
// complete request. Adding a required field after it would make that short form fail.
template <>
struct garvik::platform::json::Record<garvik::protocol::AreaRetryExportRequest> {
  using R = garvik::protocol::AreaRetryExportRequest;
  static constexpr std::string_view name = "AreaRetryExportRequest";
  static constexpr auto fields = std::tuple{
      required("outputPath", &R::output_path),
      optional_defaulted("destinationDir", &R::destination_dir),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::CellBounds> {
  using B = garvik::protocol::CellBounds;
  static constexpr std::string_view name = "CellBounds";
  static constexpr auto fields = std::tuple{
      required("south", &B::south),
      required("west", &B::west),
      required("north", &B::north),
      required("east", &B::east),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::ProbeFacts> {
  using P = garvik::protocol::ProbeFacts;
  static constexpr std::string_view name = "ProbeFacts";
  static constexpr auto fields = std::tuple{
      required("plannedProbes", &P::planned_probes),
      required("checkedProbes", &P::checked_probes),
      required("failedProbes", &P::failed_probes),
      required("unprocessedProbes", &P::unprocessed_probes),
  };
};

// The nested blocks are written through their own records. center uses the one for AreaPoint in
// area_request_records.h, which is where its "lat" and "lng" keys come from.
template <>
struct garvik::platform::json::Record<garvik::protocol::AreaRetryCandidate> {
  using C = garvik::protocol::AreaRetryCandidate;
  static constexpr std::string_view name = "AreaRetryCandidate";
  static constexpr auto fields = std::tuple{
      required("cellId", &C::cell_id),
      required("row", &C::row),
      required("column", &C::column),
      required("bounds", &C::bounds),
      required("center", &C::center),
      required("category", &C::category),
      required("confidenceLevel", &C::confidence_level),
      required("confidenceScore", &C::confidence_score),
      required("reasonCodes", &C::reason_codes),
      required("retryRecommended", &C::retry_recommended),
      required("probeFacts", &C::probe_facts),
  };
};

// The declared order holds when the text is written straight from the struct. Going through
// json::to_value first sorts the keys, so classifierVersion then comes first and resultFile last.
template <>
struct garvik::platform::json::Record<garvik::protocol::RetryExportSource> {
  using S = garvik::protocol::RetryExportSource;
  static constexpr std::string_view name = "RetryExportSource";
  static constexpr auto fields = std::tuple{
      required("resultFile", &S::result_file),
      required("coverageQaSchemaVersion", &S::coverage_qa_schema_version),
      required("gapClassificationSchemaVersion", &S::gap_classification_schema_version),
      required("classifierVersion", &S::classifier_version),
      required("confidenceModel", &S::confidence_model),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::RetryExportCriteria> {
  using C = garvik::protocol::RetryExportCriteria;
  static constexpr std::string_view name = "RetryExportCriteria";
  static constexpr auto fields = std::tuple{
      required("retryRecommended", &C::retry_recommended),
      required("categories", &C::categories),
  };
};

// The record's own keys keep the declared order, but the entries inside the two maps come out
// alphabetically: "high", "low", "medium".
template <>
struct garvik::platform::json::Record<garvik::protocol::RetryExportSummary> {
  using S = garvik::protocol::RetryExportSummary;
  static constexpr std::string_view name = "RetryExportSummary";
  static constexpr auto fields = std::tuple{
      required("count", &S::count),
      required("byCategory", &S::by_category),
      required("byConfidence", &S::by_confidence),
      required("plannedProbes", &S::planned_probes),
      required("checkedProbes", &S::checked_probes),
      required("failedProbes", &S::failed_probes),
      required("unprocessedProbes", &S::unprocessed_probes),
  };
};

// An unset sourceContext is written as null and an empty candidate list as [], so no key drops out
// of the file.
template <>
struct garvik::platform::json::Record<garvik::protocol::AreaRetryCandidateExport> {
  using E = garvik::protocol::AreaRetryCandidateExport;
  static constexpr std::string_view name = "AreaRetryCandidateExport";
  static constexpr auto fields = std::tuple{
      required("schemaVersion", &E::schema_version),
      required("exportVersion", &E::export_version),
      required("type", &E::type),
      required("generatedAtMillis", &E::generated_at_millis),
      required("source", &E::source),
      required("criteria", &E::criteria),
      required("sourceContext", &E::source_context),
      required("summary", &E::summary),
      required("candidates", &E::candidates),
  };
};
