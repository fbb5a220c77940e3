/*
 * Turns a saved area result into three retry-candidate files: JSON, GeoJSON and CSV.
 * export_area_retry_candidates checks the paths, reads and parses the result, and has
 * parse_retry_candidate_source build the document that all three texts are made from. Only when
 * every text is ready does it choose a free stem and commit the files together, so a bad source
 * fails before anything is written. The outcome carries the paths and the summary, which
 * retry_export_reply turns into the JSON answer.
 */
#include "commands/area_retry_export.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>

#include "commands/area_retry_validation.h"
#include "platform/csv/csv.h"
#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/utc_time.h"
#include "platform/text/utf8.h"

namespace garvik::commands {

namespace json = platform::json;

namespace {

// Together with the plain name this allows 1000 sets for one stamp.
constexpr int max_name_suffix = 999;

// For messages and replies, which need valid UTF-8; files are opened through the path itself,
// whose bytes may be anything.
std::string path_text(const std::filesystem::path& path) { return platform::text::to_valid_utf8(path.string()); }

// The two prefixes tell the caller which side failed: this one the output, the next one the saved
// result.
Error export_failed(std::string_view what) { return Error(fmt::format("AREA_RETRY_EXPORT_FAILED: {}", what)); }
Error source_invalid(std::string_view what) { return Error(fmt::format("AREA_RETRY_SOURCE_INVALID: {}", what)); }

// The number of places fills the inner braces of the format: 47.5 with 8 places gives
// "47.50000000".
std::string fixed(double value, int places) { return fmt::format("{:.{}f}", value, places); }

// stat follows symbolic links, so a link to a regular file counts as one. Any failure, such as a
// missing file or an empty path, gives false.
bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

json::Value retry_cell_feature(const protocol::AreaRetryCandidate& c) {
  const protocol::CellBounds& b = c.bounds;
  json::Value ring = json::Value::array();
  // GeoJSON puts longitude before latitude. The ring runs counterclockwise from the south-west
  // corner and repeats it at the end, so four corners make five positions.
  for (auto [lng, lat] : {std::pair{b.west, b.south}, {b.east, b.south}, {b.east, b.north}, {b.west, b.north},
                          {b.west, b.south}}) {
    ring.push_back(json::Value::array({lng, lat}));
  }
  json::Value properties = {
      {"category", c.category},
      {"cellId", c.cell_id},
      {"centerLat", c.center.lat},
      {"centerLng", c.center.lng},
      {"column", c.column},
      {"confidenceLevel", c.confidence_level},
      {"confidenceScore", c.confidence_score},
      {"probeFacts", json::to_value(c.probe_facts)},
      {"reasonCodes", c.reason_codes},
      {"retryRecommended", c.retry_recommended},
      {"row", c.row},
  };
  // A polygon holds a list of rings, hence the extra array around the single ring. The bbox order
  // is west, south, east, north, unlike the CSV columns.
  return {
      {"bbox", json::Value::array({b.west, b.south, b.east, b.north})},
      {"geometry", {{"coordinates", json::Value::array({ring})}, {"type", "Polygon"}}},
      {"id", c.cell_id},
      {"properties", std::move(properties)},
      {"type", "Feature"},
  };
}

json::Value build_retry_candidates_geojson(const protocol::AreaRetryCandidateExport& document) {
  json::Value features = json::Value::array();
  // The features follow the order of the document's candidates, as the CSV rows do.
  for (const auto& candidate : document.candidates) features.push_back(retry_cell_feature(candidate));
  return {
      {"type", "FeatureCollection"},
      {"properties",
       {
           {"criteria", json::to_value(document.criteria)},
           {"exportVersion", document.export_version},
           {"generatedAtMillis", document.generated_at_millis},
           {"schemaVersion", document.schema_version},
           {"source", json::to_value(document.source)},
           {"sourceContext", document.source_context},
           {"summary", json::to_value(document.summary)},
       }},
      {"features", std::move(features)},
  };
}

std::string write_retry_candidates_csv(const std::vector<protocol::AreaRetryCandidate>& candidates) {
  // Header and fields are matched by position only. A new column needs the same place in both
  // arrays and a new size in both; a missing entry would compile and leave an empty text at the
  // end.
  static constexpr std::array<std::string_view, 18> header = {
      "cellId",  "row",       "column",    "category",      "confidenceLevel", "confidenceScore",
      "retryRecommended", "south", "west", "north",         "east",            "centerLat",
      "centerLng", "plannedProbes", "checkedProbes", "failedProbes", "unprocessedProbes", "reasonCodes"};
  std::string out;
  platform::csv::append_record(out, header);
  for (const auto& c : candidates) {
    std::string reasons;
    for (std::size_t i = 0; i < c.reason_codes.size(); ++i) {
      // Several reasons share one field, so codes a and b become "a|b"; no reasons give an empty
      // field.
      if (i > 0) reasons += '|';
      reasons += c.reason_codes[i];
    }
    const std::array<std::string, 18> fields = {
        c.cell_id,
        fmt::format("{}", c.row),
        fmt::format("{}", c.column),
        c.category,
        c.confidence_level,
        fixed(c.confidence_score, 6),
        c.retry_recommended ? "true" : "false",
        fixed(c.bounds.south, 8),
        fixed(c.bounds.west, 8),
        fixed(c.bounds.north, 8),
        fixed(c.bounds.east, 8),
        fixed(c.center.lat, 8),
        fixed(c.center.lng, 8),
        fmt::format("{}", c.probe_facts.planned_probes),
        fmt::format("{}", c.probe_facts.checked_probes),
        fmt::format("{}", c.probe_facts.failed_probes),
        fmt::format("{}", c.probe_facts.unprocessed_probes),
        std::move(reasons),
    };
    platform::csv::append_record(out, fields);
  }
  return out;
}

std::expected<RetryExportPaths, Error> allocate_retry_export_paths(const std::filesystem::path& folder,
                                                                   std::string_view stamp) {
  for (int suffix = 0; suffix <= max_name_suffix; ++suffix) {
    const std::string stem = suffix == 0 ? fmt::format("area-retry-candidates-{}", stamp)
                                         : fmt::format("area-retry-candidates-{}-{}", stamp, suffix);
    RetryExportPaths paths{folder / (stem + ".json"), folder / (stem + ".geojson"), folder / (stem + ".csv")};
    // All three names must be free, so the files of one export share a stem. A single leftover CSV
    // is enough to move the whole set to the next suffix.
    if (!any_path_exists({paths.json, paths.geojson, paths.csv})) return paths;
  }
  return std::unexpected(export_failed("could not allocate a unique filename"));
}

std::expected<void, Error> commit_retry_export_files(const std::vector<PendingFile>& files) {
  // Whatever commit_file_set reports is passed on under the export prefix, so callers meet only
  // one kind of error here.
  if (auto committed = commit_file_set(files); !committed) {
    return std::unexpected(export_failed(commit_failure_text(committed.error())));
  }
  return {};
}

std::expected<RetryExportOutcome, Error> export_area_retry_candidates(const protocol::AreaRetryExportRequest& request,
                                                                      std::int64_t now_millis) {
  // A view into the request's own text, which must stay alive while it is used in the messages
  // below.
  const std::string_view result_text = platform::text::trim(request.output_path);
  const std::filesystem::path result_path(result_text);
  if (!names_regular_file(result_path)) return std::unexpected(source_invalid(result_text));
  if (!result_path.has_parent_path() && !result_path.has_filename()) {
    return std::unexpected(source_invalid("result path has no parent"));
  }
  std::filesystem::path folder = result_path.parent_path();
  // A blank destination counts as none, and the files then go beside the saved result.
  if (request.destination_dir && !platform::text::is_blank(*request.destination_dir)) {
    folder = std::filesystem::path(platform::text::trim(*request.destination_dir));
  }
  // A bare file name lives in the working folder.
  if (!names_directory(folder.empty() ? "." : folder)) {
    return std::unexpected(export_failed(fmt::format("output directory does not exist: {}", path_text(folder))));
  }
  const std::string result_file = result_path.filename().string();
  // The name is handed on as text without its folder, so one that is not valid UTF-8 is refused
  // rather than altered.
  if (result_file.empty() || !platform::text::is_valid_utf8(result_file) || platform::text::is_blank(result_file)) {
    return std::unexpected(source_invalid("result filename is invalid"));
  }

  auto bytes = platform::fs::read_file(result_path);
  if (!bytes) return std::unexpected(source_invalid(bytes.error().message()));
  auto source = platform::json::parse_value(*bytes);
  if (!source) return std::unexpected(source_invalid(source.error().message()));

  auto document = parse_retry_candidate_source(*source, result_file, now_millis);
  // This error is passed on as it is, without adding one of the prefixes above.
  if (!document) return std::unexpected(document.error());
  std::string document_text = write_area_retry_candidate_export_text(*document);
  std::string geojson_text = platform::json::write_pretty(build_retry_candidates_geojson(*document));
  std::string csv_text = write_retry_candidates_csv(document->candidates);

  auto paths = allocate_retry_export_paths(folder, platform::text::utc_file_stamp_millis(std::chrono::system_clock::time_point(std::chrono::milliseconds(now_millis))));
  if (!paths) return std::unexpected(paths.error());
  // The texts are moved but the paths are copied, because the outcome below still needs them.
  auto committed = commit_retry_export_files({{paths->json, std::move(document_text)},
                                              {paths->geojson, std::move(geojson_text)},
                                              {paths->csv, std::move(csv_text)}});
  if (!committed) return std::unexpected(committed.error());
  return RetryExportOutcome{std::move(*paths), std::move(document->summary)};
}

json::Value retry_export_reply(const RetryExportOutcome& outcome) {
  // The fields are filled by position, with the paths as CSV, GeoJSON, JSON, the reverse of
  // RetryExportPaths. All three are strings, so a swap would compile unnoticed.
  return json::to_value(AreaRetryExportReply{outcome.summary.by_category, outcome.summary.by_confidence,
                                              outcome.summary.count, path_text(outcome.paths.csv),
                                              path_text(outcome.paths.geojson), path_text(outcome.paths.json)});
}

}  // namespace garvik::commands
