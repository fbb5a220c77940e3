/*
 * Writes the chosen rows of a saved area result as a CSV table and a plain id list. The export
 * first settles the result's folder, then filters the rows, then works out the two target paths,
 * and starts writing only after these steps have succeeded. The outcome keeps file system paths;
 * the reply turns them into text for JSON.
 */
#include "commands/area_selection_export.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>

#include "commands/missing_folder.h"
#include "commands/selection_paths.h"
#include "platform/csv/csv.h"
#include "platform/fs/file.h"
#include "platform/text/utc_time.h"
#include "platform/text/utf8.h"

namespace garvik::commands {

namespace json = platform::json;

namespace {

// A file name on Linux may hold any bytes, while JSON text has to be valid UTF-8.
std::string path_text(const std::filesystem::path& path) { return platform::text::to_valid_utf8(path.string()); }

// A missing date part becomes an empty field, so that it cannot be mistaken for 0.
std::string optional_number(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("{}", *value) : std::string();
}

}  // namespace

// Does not filter: a row with a blank id would give a record with an empty first field, so the
// caller removes such rows beforehand.
std::string area_selection_table(const std::vector<protocol::AreaSelectionExportRow>& rows) {
  static constexpr std::array<std::string_view, 9> header = {"panoid", "lat",    "lng",    "year",   "month",
                                                            "day",    "source", "status", "message"};
  std::string out;
  platform::csv::append_record(out, header);
  for (const auto& row : rows) {
    // The order has to follow the header's, as position alone ties a field to its column. Eight
    // fixed decimals turn 48.1 into 48.10000000 and rule out exponents for tiny values.
    const std::array<std::string, 9> fields = {
        std::string(platform::text::trim(row.pano_id)),
        fmt::format("{:.8f}", row.lat),
        fmt::format("{:.8f}", row.lng),
        optional_number(row.year),
        optional_number(row.month),
        optional_number(row.day),
        row.source,
        row.status,
        row.message,
    };
    platform::csv::append_record(out, fields);
  }
  return out;
}

std::expected<AreaSelectionExportOutcome, Error> export_area_selection(const protocol::AreaSelectionExportRequest& request,
                                                                       std::int64_t now_millis) {
  const std::filesystem::path result(platform::text::trim(request.output_path));
  // The root is refused as well, because its parent_path is the root itself and would pass as an
  // existing folder.
  if (result.empty() || result == result.root_path()) {
    return std::unexpected(Error("Area result path has no parent directory."));
  }
  const std::filesystem::path folder = result.parent_path();
  struct stat st {};
  // A bare name such as result.json has an empty parent, for which stat fails, so it ends here
  // too.
  if (::stat(folder.c_str(), &st) != 0) {
    return std::unexpected(Error(missing_folder_text("Output directory", folder, path_text(result))));
  }

  std::vector<protocol::AreaSelectionExportRow> selected;
  std::string ids;
  for (const auto& row : request.rows) {
    // The id list grows in the same pass as the selected rows, which keeps both files in the same
    // order.
    if (platform::text::is_blank(row.pano_id)) continue;
    selected.push_back(row);
    ids += platform::text::trim(row.pano_id);
    ids += '\n';
  }
  if (selected.empty()) return std::unexpected(Error("No panoids are available for export."));

  // The stamp comes from the caller's time and not from the system clock, which makes the names
  // repeatable.
  const std::string stem = "area-selection-" + platform::text::utc_file_stamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(now_millis)));
  auto paths = selection_export_paths(folder, stem, request.destination_path);
  if (!paths) return std::unexpected(paths.error());
  // The id list goes first, and the table is attempted only once the list has been written.
  if (auto written = platform::fs::write_file_atomic(paths->txt, ids); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = platform::fs::write_file_atomic(paths->csv, area_selection_table(selected)); !written) {
    return std::unexpected(written.error());
  }
  return AreaSelectionExportOutcome{selected.size(), std::move(paths->csv), std::move(paths->txt)};
}

json::Value area_selection_reply(const AreaSelectionExportOutcome& outcome) {
  return json::to_value(AreaSelectionExportReply{outcome.count, path_text(outcome.csv), path_text(outcome.txt)});
}

}  // namespace garvik::commands
