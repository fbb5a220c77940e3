#include "commands/area_export_files.h"

#include <fmt/format.h>

#include <array>

#include "commands/area_checks.h"
#include "platform/csv/csv.h"
#include "platform/fs/file.h"
#include "platform/json/writer.h"
#include "platform/text/utc_time.h"
#include "platform/text/utf8.h"

namespace garvik::commands {

namespace json = platform::json;

namespace {

constexpr int max_name_suffix = 999;

std::string path_text(const std::filesystem::path& path) { return platform::text::to_valid_utf8(path.string()); }

std::filesystem::path companion(const std::filesystem::path& result_file, std::string_view suffix) {
  std::filesystem::path path = result_file;
  return path.replace_extension(suffix);
}

const json::Value& array_or_empty(const json::Value& result, std::string_view key) {
  static const json::Value empty = json::Value::array();
  const json::Value* value = json_member(result, key);
  return value != nullptr && value->is_array() ? *value : empty;
}

std::string fixed8_or_empty(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return {};
  return fmt::format("{:.8f}", value->get<double>());
}

std::string text_or_empty(const json::Value* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string panoid_list(const json::Value& result) {
  std::string out;
  for (const auto& id : array_or_empty(result, "uniquePanoIds")) {
    if (!id.is_string()) continue;
    out += id.get_ref<const std::string&>();
    out += '\n';
  }
  return out;
}

std::string metadata_table(const json::Value& result) {
  static constexpr std::array<std::string_view, 10> header = {"panoid",    "lat",    "lng",    "year",   "month",
                                                             "day",       "copyright", "source", "status", "error"};
  std::string out;
  platform::csv::append_record(out, header);
  for (const auto& row : array_or_empty(result, "successResults")) {
    const json::Value empty;
    const json::Value* location = json_member(row, "location");
    const json::Value* date = json_member(row, "date");
    const json::Value& at = location ? *location : empty;
    const json::Value& on = date ? *date : empty;
    const std::array<std::string, 10> fields = {
        text_or_empty(json_member(row, "panoId")),
        fixed8_or_empty(json_member(at, "lat")),
        fixed8_or_empty(json_member(at, "lng")),
        json_number_text(json_member(on, "year")),
        json_number_text(json_member(on, "month")),
        json_number_text(json_member(on, "day")),
        text_or_empty(json_member(row, "copyright")),
        "area-metadata",
        "success",
        "",
    };
    platform::csv::append_record(out, fields);
  }
  return out;
}

json::Value copy_or_null(const json::Value& result, std::string_view key) {
  const json::Value* value = json_member(result, key);
  return value ? *value : json::Value();
}

std::string summary(const json::Value& result, const protocol::AreaMetadataOutputFiles& paths, std::int64_t now_millis) {
  const std::int64_t finished = json_signed(json_member(result, "downloadTime")).value_or(now_millis);
  const std::int64_t duration = json_signed(json_member(result, "durationMillis")).value_or(0);
  // Wraps around like the controller's own arithmetic rather than overflowing.
  const auto created =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(finished) - static_cast<std::uint64_t>(duration));
  const json::Value* unique_ids = json_member(result, "uniquePanoIds");

  json::Value out = json::Value::object();
  out["counts"] = {
      {"checkedLocations", json_unsigned(json_member(result, "checkedLocations")).value_or(0)},
      {"errorResults", array_or_empty(result, "errorResults").size()},
      {"successResults", array_or_empty(result, "successResults").size()},
      {"uniquePanoIds", unique_ids != nullptr && unique_ids->is_array() ? unique_ids->size() : 0},
  };
  out["coverage"] = copy_or_null(result, "coverage");
  out["coverageQa"] = copy_or_null(result, "coverageQa");
  out["createdAtMillis"] = created;
  out["durationMillis"] = duration;
  out["files"] = {
      {"errorsJson", paths.errors_json},   {"json", paths.json},
      {"metadataCsv", paths.metadata_csv}, {"panoidsTxt", paths.panoids_txt},
      {"successJson", paths.success_json},
  };
  out["finishedAtMillis"] = finished;
  out["input"] = copy_or_null(result, "input");
  const json::Value* job_id = json_member(result, "jobId");
  out["jobId"] = job_id != nullptr && job_id->is_string() ? *job_id : json::Value("");
  out["schemaVersion"] = 1;
  out["type"] = "area-metadata-result";
  return platform::json::write_pretty(out);
}

}  // namespace

std::string json_number_text(const json::Value* value) {
  const auto number = json_signed(value);
  return number ? fmt::format("{}", *number) : std::string();
}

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

std::vector<PendingFile> area_metadata_export_files(const json::Value& result,
                                                    const std::filesystem::path& result_file,
                                                    std::int64_t now_millis) {
  return {
      {result_file, platform::json::write_pretty(result)},
      {companion(result_file, "panoids.txt"), panoid_list(result)},
      {companion(result_file, "metadata.csv"), metadata_table(result)},
      {companion(result_file, "success.json"), platform::json::write_pretty(array_or_empty(result, "successResults"))},
      {companion(result_file, "errors.json"), platform::json::write_pretty(array_or_empty(result, "errorResults"))},
      {companion(result_file, "summary.json"), summary(result, area_metadata_export_paths(result_file), now_millis)},
  };
}

std::expected<protocol::AreaMetadataResult, Error> save_area_metadata_export(const json::Value& result,
                                                                   std::string_view output_dir,
                                                                   std::int64_t now_millis) {
  const std::string_view folder_text = platform::text::trim(output_dir);
  if (folder_text.empty()) return std::unexpected(Error("Output directory is required."));
  const std::filesystem::path folder(folder_text);
  if (auto created = platform::fs::create_directories(folder); !created) return std::unexpected(created.error());

  const std::string stem = "area-metadata-" + platform::text::utc_file_stamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(now_millis)));
  for (int suffix = 0; suffix <= max_name_suffix; ++suffix) {
    const std::filesystem::path file =
        folder / (suffix == 0 ? stem + ".json" : fmt::format("{}-{}.json", stem, suffix));
    std::vector<PendingFile> files = area_metadata_export_files(result, file, now_millis);
    std::vector<std::filesystem::path> destinations;
    for (const auto& pending : files) destinations.push_back(pending.destination);
    if (any_path_exists(destinations)) continue;

    auto committed = commit_file_set(files);
    if (committed) {
      protocol::AreaMetadataOutputFiles paths = area_metadata_export_paths(file);
      std::string json_path = paths.json;
      return build_area_metadata_result(result, std::move(json_path), std::move(paths), now_millis);
    }
    // Another save took one of the names after the check: the whole set moves on to the next suffix.
    if (committed.error().kind == CommitFailure::Kind::exists) continue;
    return std::unexpected(Error(commit_failure_text(committed.error())));
  }
  return std::unexpected(Error(fmt::format("could not allocate a unique filename in {}", path_text(folder))));
}

}  // namespace garvik::commands
