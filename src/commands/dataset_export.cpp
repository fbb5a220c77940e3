/*
 * Writes the manifest rows that pass a filter to two files, a text list of ids and a CSV table.
 * The dataset is opened and indexed once, the filter picks row numbers, and both files are built
 * from that same list of numbers. Both targets are checked against the job's own files before the
 * first write, so a refusal leaves the disk unchanged.
 */
#include "commands/dataset_export.h"

#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "commands/dataset_browse.h"
#include "commands/dataset_index.h"
#include "commands/dataset_manifest.h"
#include "commands/selection_paths.h"
#include "core/manifest_files.h"
#include "core/run_summary.h"
#include "platform/csv/csv.h"
#include "platform/fs/file.h"
#include "platform/text/utc_time.h"
#include "platform/text/utf8.h"

namespace garvik::commands {

namespace fs = std::filesystem;
using platform::text::to_valid_utf8;
using platform::text::trim;

namespace {

// selection_table fills its fields by position, so the order here must match the order there: 13
// manifest columns, then the image path, its existence, the failure category and the depth status,
// 17 in all.
constexpr std::array<std::string_view, 17> table_header = {
    "provider", "source_id", "captured_at", "image_type", "sequence_id", "metadata_path",
    "panoid",   "status",    "lat",         "lon",        "year",        "month",
    "filename", "absolutePath", "exists",   "failureCategory", "depthMapStatus"};

// Judges by name alone, so a record file is protected in whatever folder it lies. Checkpoints have
// varying names and are known by their ending.
bool is_job_record_name(std::string_view name) {
  for (std::string_view record : {core::manifest_file_name, core::failed_list_file_name,
                                  core::failed_retry_file_name, core::run_summary_file_name,
                                  std::string_view("download_verification_report.json")}) {
    if (name == record) return true;
  }
  return name.ends_with(".checkpoint.json");
}

// Device and inode together identify a file, so a hard link under another name still counts as the
// same one.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Where a write to the target really lands: through a symbolic link to what it names.
fs::path landing_path(const fs::path& target) {
  // A path that does not exist yet is no link and comes back unchanged. If a link cannot be
  // resolved, the path as given is used.
  std::error_code ec;
  if (!fs::is_symlink(target, ec)) return target;
  fs::path resolved = fs::weakly_canonical(target, ec);
  return ec ? target : resolved;
}

// The identity test catches the manifest under any name, the name test catches other record files,
// and both look at where the write would land. A target that does not exist yet is judged by its
// name only. The message shows the requested path, not the one a link leads to.
std::expected<void, Error> refuse_job_files(const fs::path& target, const struct stat& manifest) {
  const fs::path landing = landing_path(target);
  struct stat st {};
  const bool is_manifest = ::stat(landing.c_str(), &st) == 0 && same_file(st, manifest);
  if (is_manifest || is_job_record_name(landing.filename().native())) {
    return std::unexpected(
        Error(fmt::format("Export path would replace a job file: {}", to_valid_utf8(target.native()))));
  }
  return {};
}

// Gives one trimmed id per line in manifest order, repeats included. Blank ids are skipped, so
// there can be fewer lines than selected rows.
std::string id_list(const DatasetManifest& manifest, const std::vector<std::size_t>& rows) {
  std::string text;
  for (std::size_t row : rows) {
    const std::string_view id = trim(manifest.cell(row, ManifestColumn::panoid));
    if (id.empty()) continue;
    text.append(id);
    text.push_back('\n');
  }
  // A list of only blank ids still ends its one (empty) line.
  if (text.empty()) text.push_back('\n');
  return text;
}

std::string selection_table(const DatasetManifest& manifest, const std::vector<std::size_t>& rows,
                            const DatasetImageIndex& index) {
  std::string text;
  platform::csv::append_record(text, table_header);
  // Reused for every row; nothing carries over, since each pass sets all 17 fields.
  std::array<std::string, 17> fields;
  for (std::size_t row : rows) {
    std::size_t at = 0;
    for (ManifestColumn column : {ManifestColumn::provider, ManifestColumn::source_id, ManifestColumn::captured_at,
                                  ManifestColumn::image_type, ManifestColumn::sequence_id,
                                  ManifestColumn::metadata_path, ManifestColumn::panoid, ManifestColumn::status,
                                  ManifestColumn::lat, ManifestColumn::lon, ManifestColumn::year,
                                  ManifestColumn::month, ManifestColumn::filename}) {
      // Cells are written as they stand, untrimmed, unlike in the id list.
      fields[at++] = manifest.cell(row, column);
    }
    const fs::path image = resolve_dataset_image_path(index, manifest, row);
    struct stat st {};
    fields[at++] = to_valid_utf8(image.native());
    // The path is empty when the row names no file and the walk found none; such a row gets a
    // blank path and "false".
    fields[at++] = !image.empty() && ::stat(image.c_str(), &st) == 0 ? "true" : "false";
    fields[at++] = manifest.cell(row, ManifestColumn::failure_category);
    fields[at++] = manifest.cell(row, ManifestColumn::depth_map_status);
    platform::csv::append_record(text, fields);
  }
  return text;
}

}  // namespace

std::expected<DatasetSelectionExport, Error> write_dataset_selection(const protocol::DatasetSelectionExportRequest& request,
                                                                      std::chrono::system_clock::time_point now) {
  auto dataset = open_dataset(request.manifest_path);
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  // These refer into dataset, which lives until the function returns.
  const DatasetManifest& manifest = dataset->manifest;
  const DatasetImageIndex& index = dataset->index;

  const DatasetRowFilter filter(request.filter);
  std::vector<std::size_t> selected;
  std::string scratch;
  for (std::size_t row = 0; row < manifest.size(); ++row) {
    // The file check is passed as a callable, so the filter can leave it out for rows that do not
    // need it.
    if (filter.matches(manifest, row, [&] { return dataset_image_missing(index, manifest, row, scratch); })) {
      selected.push_back(row);
    }
  }
  // Ends before any path is worked out, so an empty selection creates no files.
  if (selected.empty()) return std::unexpected(Error("No dataset rows match the current filters."));

  const std::string stem = fmt::format("dataset-selection-{}", platform::text::utc_file_stamp(now));
  // Both files share one stem: a destination ending in out.data gives out.txt and out.csv, and a
  // blank one gives the time-stamped names in the manifest's folder.
  auto paths = selection_export_paths(index.folder, stem, request.destination_path);
  if (!paths) return std::unexpected(std::move(paths.error()));
  struct stat manifest_stat {};
  // The manifest's device and inode are needed for the comparison below; if it has gone since it
  // was loaded, the export stops here.
  if (::stat(dataset->manifest_path.c_str(), &manifest_stat) != 0) {
    return std::unexpected(Error(fmt::format("Manifest does not exist: {}", to_valid_utf8(dataset->manifest_path.native()))));
  }
  for (const fs::path* target : {&paths->txt, &paths->csv}) {
    if (auto allowed = refuse_job_files(*target, manifest_stat); !allowed) return std::unexpected(allowed.error());
  }

  // Writes to the resolved path, the same one that was checked above.
  if (auto written = platform::fs::write_file_atomic(landing_path(paths->txt), id_list(manifest, selected));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The id list is already in place by now, so an error from here on does not undo it.
  if (auto written = platform::fs::write_file_atomic(landing_path(paths->csv),
                                                     selection_table(manifest, selected, index));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  return DatasetSelectionExport{selected.size(), to_valid_utf8(paths->csv.native()),
                                to_valid_utf8(paths->txt.native())};
}

}  // namespace garvik::commands
