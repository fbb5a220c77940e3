/*
 * Saves an area result as six files with a common name: the result, a pano id list, a CSV table,
 * the success and error rows, and a summary. The save finds a name that is free for the whole set,
 * builds every text in memory, commits the set together and then makes its reply from the same
 * result. The path list and the file list spell the same endings separately and must be changed
 * together, or the reply and the summary would point at files that are not there.
 */
#include "commands/area_export_files.h"

#include <fmt/format.h>

#include <array>

#include "commands/area_checks.h"
#include "protocol/area_result_view.h"
#include "platform/csv/csv.h"
#include "platform/fs/file.h"
#include "platform/json/writer.h"
#include "platform/text/utc_time.h"
#include "platform/text/utf8.h"

namespace garvik::commands {

namespace json = platform::json;

namespace {

// Suffix 0 stands for the plain name, so one time stamp has 1000 names to try.
constexpr int max_name_suffix = 999;

// A path may hold bytes that are not UTF-8, while the text ends up in JSON, which needs it valid.
std::string path_text(const std::filesystem::path& path) { return platform::text::to_valid_utf8(path.string()); }

// Works on a copy. replace_extension adds the dot itself, so "a.json" with "panoids.txt" gives
// "a.panoids.txt".
std::filesystem::path companion(const std::filesystem::path& result_file, std::string_view suffix) {
  std::filesystem::path path = result_file;
  return path.replace_extension(suffix);
}

// A missing coordinate gives an empty cell and not 0, which would be a real position; 47.5 becomes
// "47.50000000".
std::string fixed8_or_empty(const std::optional<double>& value) {
  return value ? fmt::format("{:.8f}", *value) : std::string();
}

std::string number_or_empty(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("{}", *value) : std::string();
}

// Each id ends its line, the last one included; with no ids the file is empty.
std::string panoid_list(const protocol::AreaResultExportView& result) {
  std::string out;
  for (const auto& id : result.unique_pano_ids) {
    out += id;
    out += '\n';
  }
  return out;
}

std::string metadata_table(const protocol::AreaResultExportView& result) {
  // The cells below are matched to these names by position alone, so both lists must change
  // together.
  static constexpr std::array<std::string_view, 10> header = {"panoid",    "lat",    "lng",    "year",   "month",
                                                             "day",       "copyright", "source", "status", "error"};
  std::string out;
  platform::csv::append_record(out, header);
  for (const auto& row : result.success_rows) {
    // The last three cells are constants, since only success rows are written; a source named by
    // the row itself does not reach the table.
    const std::array<std::string, 10> fields = {
        row.pano_id,
        fixed8_or_empty(row.lat),
        fixed8_or_empty(row.lng),
        number_or_empty(row.year),
        number_or_empty(row.month),
        number_or_empty(row.day),
        row.copyright,
        "area-metadata",
        "success",
        "",
    };
    platform::csv::append_record(out, fields);
  }
  return out;
}

std::string summary(const protocol::AreaResultExportView& result, const protocol::AreaMetadataOutputFiles& paths,
                    std::int64_t now_millis) {
  // With both values missing, the run is taken to have started and ended now. A finish at
  // 1700000000000 with a duration of 5000 gives a creation time of 1699999995000.
  const std::int64_t finished = result.download_time.value_or(now_millis);
  const std::int64_t duration = result.duration_millis.value_or(0);
  // Wraps around like the controller's own arithmetic rather than overflowing.
  const auto created =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(finished) - static_cast<std::uint64_t>(duration));

  json::Value out = json::Value::object();
  // Successes and errors are the lengths of the lists that are written out, so they match the two
  // files and can differ from a total the result states.
  out["counts"] = {
      {"checkedLocations", result.checked_locations},
      {"errorResults", result.error_results->size()},
      {"successResults", result.success_results->size()},
      {"uniquePanoIds", result.unique_pano_id_length},
  };
  out["coverage"] = *result.coverage;
  out["coverageQa"] = *result.coverage_qa;
  out["createdAtMillis"] = created;
  out["durationMillis"] = duration;
  // Lists the other five files; the summary leaves out its own path.
  out["files"] = {
      {"errorsJson", paths.errors_json},   {"json", paths.json},
      {"metadataCsv", paths.metadata_csv}, {"panoidsTxt", paths.panoids_txt},
      {"successJson", paths.success_json},
  };
  out["finishedAtMillis"] = finished;
  out["input"] = *result.input;
  out["jobId"] = result.job_id;
  out["schemaVersion"] = 1;
  out["type"] = "area-metadata-result";
  return platform::json::write_pretty(out);
}

}  // namespace

// Gives an empty text when json_signed finds no number to return.
std::string json_number_text(const json::Value* value) { return number_or_empty(json::json_signed(value)); }

// Filled by position, so the order has to follow the members of AreaMetadataOutputFiles, with the
// result file first.
protocol::AreaMetadataOutputFiles area_metadata_export_paths(const std::filesystem::path& result_file) {
  return {
      path_text(result_file),
      path_text(companion(result_file, "panoids.txt")),
      path_text(companion(result_file, "metadata.csv")),
      path_text(companion(result_file, "success.json")),
      path_text(companion(result_file, "errors.json")),
      path_text(companion(result_file, "summary.json")),
  };
}

// Only prepares texts and touches no disk. The destinations all derive from result_file, which is
// why a new name means calling this again.
std::vector<PendingFile> area_metadata_export_files(const json::Value& result,
                                                    const std::filesystem::path& result_file,
                                                    std::int64_t now_millis) {
  const protocol::AreaResultExportView read = protocol::read_area_result_export(result);
  return {
      {result_file, platform::json::write_pretty(result)},
      {companion(result_file, "panoids.txt"), panoid_list(read)},
      {companion(result_file, "metadata.csv"), metadata_table(read)},
      {companion(result_file, "success.json"), platform::json::write_pretty(*read.success_results)},
      {companion(result_file, "errors.json"), platform::json::write_pretty(*read.error_results)},
      {companion(result_file, "summary.json"), summary(read, area_metadata_export_paths(result_file), now_millis)},
  };
}

std::expected<protocol::AreaMetadataResult, Error> save_area_metadata_export(const json::Value& result,
                                                                   std::string_view output_dir,
                                                                   std::int64_t now_millis) {
  // A blank folder is refused before any directory is created.
  const std::string_view folder_text = platform::text::trim(output_dir);
  if (folder_text.empty()) return std::unexpected(Error("Output directory is required."));
  const std::filesystem::path folder(folder_text);
  if (auto created = platform::fs::create_directories(folder); !created) return std::unexpected(created.error());

  // The name depends only on the time passed in, so two saves with the same stamp want the same
  // name; the suffixes below settle that.
  const std::string stem = "area-metadata-" + platform::text::utc_file_stamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(now_millis)));
  for (int suffix = 0; suffix <= max_name_suffix; ++suffix) {
    const std::filesystem::path file =
        folder / (suffix == 0 ? stem + ".json" : fmt::format("{}-{}.json", stem, suffix));
    // Built anew for each suffix because the summary contains the paths of its own set.
    std::vector<PendingFile> files = area_metadata_export_files(result, file, now_millis);
    std::vector<std::filesystem::path> destinations;
    for (const auto& pending : files) destinations.push_back(pending.destination);
    // One taken name rules out the suffix for all six, so the files of a save keep a common name.
    if (any_path_exists(destinations)) continue;

    auto committed = commit_file_set(files);
    if (committed) {
      protocol::AreaMetadataOutputFiles paths = area_metadata_export_paths(file);
      // Copied first because `paths` is moved in the same call, and arguments may be evaluated in
      // any order.
      std::string json_path = paths.json;
      return build_area_metadata_result(result, std::move(json_path), std::move(paths), now_millis);
    }
    // Another save took one of the names after the check: the whole set moves on to the next suffix.
    if (committed.error().kind == CommitFailure::Kind::exists) continue;
    // Another name would not help against other failures, so they end the save at once.
    return std::unexpected(Error(commit_failure_text(committed.error())));
  }
  // Reached only after the plain name and the suffixes 1 to 999 were all taken.
  return std::unexpected(Error(fmt::format("could not allocate a unique filename in {}", path_text(folder))));
}

}  // namespace garvik::commands
