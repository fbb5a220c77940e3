/*
 * Turns a job's context, its recorded rows and the paths of its other outputs into one JSON
 * object, and writes that as indented text through the job's open folder. The rows are tallied in
 * one pass over their marks, and the counts section is read from those tallies. Building does no
 * file access; only the write step needs the folder. The paths shown in the JSON come from
 * output_dir while the bytes go through context.folder, so both must name the same directory.
 */
#include "core/run_summary.h"

#include <array>
#include <type_traits>

#include "core/manifest_files.h"
#include "platform/fs/file.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace json = platform::json;

namespace {

// An unset path becomes null, so its key stays in the object. Native path bytes need not be valid
// UTF-8, which JSON text requires, hence the conversion.
json::Value path_value(const std::optional<std::filesystem::path>& path) {
  if (!path) return nullptr;
  return platform::text::to_valid_utf8(path->native());
}

// Both branches are spelled as json::Value because a number and nullptr have no common type for
// the conditional operator.
json::Value optional_number(const std::optional<std::uint32_t>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// Answers the first matching path in its original spelling. The match is on the whole path, so a
// directory name can satisfy it too, and only A to Z are folded, which keeps the result
// independent of the locale.
json::Value area_metadata_file(const std::vector<std::string>& input_paths) {
  for (const auto& path : input_paths) {
    std::string lower = path;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("area-metadata") != std::string::npos) return path;
  }
  return nullptr;
}

}  // namespace

json::Value build_run_summary(const std::filesystem::path& output_dir, const JobContext& context,
                              const RecordedRows& rows, std::string_view status,
                              std::int64_t finished_at_millis, const RunSummaryPaths& paths) {
  const JobConfig& config = context.config;
  std::uint64_t total = context.item_count;
  // The marks index these arrays without a bounds check, so each size must stay above the largest
  // value of its enum; a new enumerator may need a larger array here.
  std::array<std::uint64_t, 7> statuses{};
  std::array<std::uint64_t, 5> depth_maps{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowMark mark = rows.mark(i);
    ++statuses[static_cast<std::size_t>(mark.status)];
    ++depth_maps[static_cast<std::size_t>(mark.depth_map)];
  }
  // The argument's type picks the array at compile time: RowStatus reads statuses, and any other
  // type falls through to depth_maps.
  const auto count = [&](auto value) {
    if constexpr (std::is_same_v<decltype(value), RowStatus>) return statuses[static_cast<std::size_t>(value)];
    else return depth_maps[static_cast<std::size_t>(value)];
  };
  std::uint64_t success = count(RowStatus::success);
  std::uint64_t existing = count(RowStatus::exists);
  std::uint64_t failed = count(RowStatus::failed);
  std::uint64_t no_metadata = count(RowStatus::no_metadata);
  std::uint64_t no_streetview = count(RowStatus::no_streetview);
  std::uint64_t cancelled = count(RowStatus::cancelled);
  std::uint64_t row_count = rows.size();

  json::Value summary = json::Value::object();
  summary["appVersion"] = app_version;
  // Settings are listed one by one, so a new JobConfig field appears in the summary only once it
  // is added here. The Mapillary settings go through their own to_value, whose output must not
  // hold the access token.
  summary["config"] = {
      {"autoWorkers", config.auto_workers},
      {"jpegQuality", config.jpeg_quality},
      {"mapillary", json::to_value(config.mapillary)},
      {"metadataRetries", config.metadata_retries},
      {"namingTemplate", config.naming_template},
      {"overwrite", config.overwrite},
      {"provider", config.provider},
      {"resizeHeight", optional_number(config.resize_height)},
      {"resizeWidth", optional_number(config.resize_width)},
      {"saveDepthMaps", config.save_depth_maps},
      {"sourceSizeMode", config.source_size_mode},
      {"tileRetries", config.tile_retries},
      {"timeoutSecs", config.request_timeout_secs},
      {"workers", config.workers},
      {"zoom", config.zoom},
  };
  // Cancelled rows count as completed, since they have a recorded ending. The test before the
  // subtraction matters because the numbers are unsigned: 11 rows for 9 items must give 0
  // unfinished, not a wrapped huge value.
  summary["counts"] = {
      {"cancelled", cancelled},
      {"completed", success + existing + failed + no_metadata + no_streetview + cancelled},
      {"depthMapDisabled", count(DepthMapMark::disabled)},
      {"depthMapError", count(DepthMapMark::error)},
      {"depthMapMissing", count(DepthMapMark::missing)},
      {"depthMapSaved", count(DepthMapMark::saved)},
      {"existing", existing},
      {"failed", failed},
      {"noMetadata", no_metadata},
      {"noStreetview", no_streetview},
      {"rows", row_count},
      {"success", success},
      {"total", total},
      {"unfinished", total > row_count ? total - row_count : 0},
  };
  summary["createdAtMillis"] = context.created_at_millis;
  summary["finishedAtMillis"] = finished_at_millis;
  // sourceCount is the number of items, not of files: two input files that hold ten items give 10.
  summary["input"] = {
      {"areaMetadataFile", area_metadata_file(config.input_paths)},
      {"inputHash", context.input_hash},
      {"sourceCount", total},
      {"sourceFiles", config.input_paths},
  };
  // The summary's own path is computed, so it is present even before the file exists; the others
  // are null when the caller passes no path.
  summary["outputs"] = {
      {"failedList", path_value(paths.failed_list)},
      {"failedRetryJson", path_value(paths.failed_retry)},
      {"manifestCsv", path_value(paths.manifest)},
      {"runSummaryJson", path_value(output_dir / run_summary_file_name)},
  };
  summary["schemaVersion"] = 1;
  summary["serverVersion"] = "";
  summary["status"] = status;
  summary["taskId"] = context.job_id;
  summary["type"] = "image-download";
  return summary;
}

std::expected<std::filesystem::path, RecordFileError> write_run_summary(const std::filesystem::path& output_dir,
                                                       const JobContext& context, const RecordedRows& rows,
                                                       std::string_view status, std::int64_t finished_at_millis,
                                                       const RunSummaryPaths& paths) {
  auto path = output_dir / run_summary_file_name;
  auto text = json::write_pretty(build_run_summary(output_dir, context, rows, status, finished_at_millis, paths));
  // A folder that was never opened and a failed write both come out as an Error, so the code below
  // reports them the same way, with the file's kind and path.
  auto write = [&]() -> std::expected<void, Error> {
    if (!context.folder) return std::unexpected(Error(std::string(no_open_folder_text)));
    return context.folder->write_file(run_summary_file_name, text);
  };
  if (auto written = write(); !written) {
    return std::unexpected(record_file_error(RecordFile::run_summary, path, written.error()));
  }
  return path;
}

}  // namespace garvik::core
