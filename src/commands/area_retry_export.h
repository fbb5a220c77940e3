#pragma once
// The three files of an area retry-candidate export, side by side under one stem
// "area-retry-candidates-<UTC stamp with milliseconds>[-N]": the whole document (.json), the candidate cells as
// GeoJSON rectangles (.geojson) and one CSV row per candidate (.csv). All three are built in memory first and then
// appear together or not at all; nothing that exists is ever replaced. Callable without the web layer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/area_export_records.h"
#include "commands/file_set_commit.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::commands {

namespace json = platform::json;

json::Value retry_cell_feature(const protocol::AreaRetryCandidate& candidate);
json::Value build_retry_candidates_geojson(const protocol::AreaRetryCandidateExport& document);
std::string write_retry_candidates_csv(const std::vector<protocol::AreaRetryCandidate>& candidates);

struct RetryExportPaths {
  std::filesystem::path json;
  std::filesystem::path geojson;
  std::filesystem::path csv;
};

// The first stem, without suffix and then with -1 to -999, none of whose three files exists; creates nothing.
std::expected<RetryExportPaths, Error> allocate_retry_export_paths(const std::filesystem::path& folder,
                                                                   std::string_view stamp);

// Writes the files all or none; errors carry "AREA_RETRY_EXPORT_FAILED: ".
std::expected<void, Error> commit_retry_export_files(const std::vector<PendingFile>& files);

struct RetryExportOutcome {
  RetryExportPaths paths;
  protocol::RetryExportSummary summary;
};

// The whole export of one saved result file: checks the request's paths, reads and validates the result, and
// writes the three files into the destination folder (the result's folder unless one is given). `now_millis` is
// both the document's generation time and the files' stamp.
std::expected<RetryExportOutcome, Error> export_area_retry_candidates(const protocol::AreaRetryExportRequest& request,
                                                                      std::int64_t now_millis);

// The command's reply: the candidates by category and by confidence, their count, and the three files.
struct AreaRetryExportReply {
  std::map<std::string, std::uint64_t> by_category, by_confidence;
  std::uint64_t count = 0;
  std::string csv, geojson, json;
};
json::Value retry_export_reply(const RetryExportOutcome& outcome);

}  // namespace garvik::commands

template <>
struct garvik::platform::json::Record<garvik::commands::AreaRetryExportReply> {
  using R = garvik::commands::AreaRetryExportReply;
  static constexpr std::string_view name = "AreaRetryExportReply";
  static constexpr auto fields = std::tuple{
      required("byCategory", &R::by_category),
      required("byConfidence", &R::by_confidence),
      required("count", &R::count),
      required("csv", &R::csv),
      required("geojson", &R::geojson),
      required("json", &R::json),
  };
};
