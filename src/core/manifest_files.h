#pragma once
// The record files a job leaves in its output directory at the end: download_manifest.csv (this run's rows, then
// the still useful rows of an earlier manifest), failed_panoids.txt and failed_retries.json; and the manifest
// readers used by merging and verification.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/failed_retry_entry.h"
#include "core/job_status.h"
#include "core/manifest_row.h"
#include "core/recorded_rows.h"
#include "platform/csv/csv.h"

namespace garvik::core {

class OutputFolder;

inline constexpr std::string_view manifest_file_name = "download_manifest.csv";
inline constexpr std::string_view failed_list_file_name = "failed_panoids.txt";
inline constexpr std::string_view failed_retry_file_name = "failed_retries.json";

struct ManifestOutputs {
  std::filesystem::path manifest_path;                     // where it is, whether this run wrote it or not
  std::optional<std::filesystem::path> failed_list_path;   // only when written
  std::optional<std::filesystem::path> failed_retry_path;  // only when written
  // Each file that was due and could not be written, in the order they are written.
  std::vector<RecordFileError> write_failures;

  bool manifest_written() const;
};

// The columns verification reads; a column the manifest lacks is empty.
struct ManifestCheckRow {
  std::string panoid;
  std::string status;
  std::string filename;
  std::string width;
  std::string height;
};

// "failed to write {path}: {reason}": how a job reports one of its record files that could not be written.
std::string record_write_failure(const std::filesystem::path& path, const Error& error);
RecordFileError record_file_error(RecordFile file, const std::filesystem::path& path, const Error& error);

// Never fails: a file that cannot be written is skipped and its failure listed; the manifest's path is returned
// either way, a failed list's only when it was written. Each file is replaced
// atomically, so an interrupted write never leaves a cut-off manifest.
// failed_retries.json in the output folder, else failed_panoids.txt, when anything exists under that name: the lists
// of the folder's last run with failures, whether it ran here or on a controller's workers (whose end writes the
// same lists).
std::expected<std::filesystem::path, Error> find_failed_list(std::string_view output_dir);

ManifestOutputs write_manifests(const std::filesystem::path& output_dir, const std::vector<ManifestRow>& rows,
                                const std::vector<std::string>& failed_ids);
// The same through the job's open output folder.
ManifestOutputs write_manifests(const OutputFolder& folder, const std::vector<ManifestRow>& rows,
                                const std::vector<std::string>& failed_ids);
// The same from a job's compact rows, whose failed rows make the failed lists. The files are written as they are
// produced, and the earlier manifest's rows are carried from the old file to the new one as they are read: the
// memory is this run's rows' and a few dozen bytes for each name the earlier file records, never its rows.
// `merging`, a test seam, is called once this run's rows are written and the earlier ones are not yet.
ManifestOutputs write_job_manifests(const OutputFolder& folder, const RecordedRows& rows,
                                    const std::function<void()>& merging = {});

// Rows of an earlier manifest to carry over, in file order; none when it cannot be read.
std::vector<ManifestRow> merge_previous_manifest(const std::filesystem::path& manifest_path,
                                                 const std::unordered_set<std::string>& current_panoids);
bool keep_previous_manifest_row(const ManifestRow& row, const std::unordered_set<std::string>& current_panoids);

// One entry per row of status failed, no_metadata or no_streetview.
std::vector<FailedRetryEntry> collect_failed_retry_entries(const std::vector<ManifestRow>& rows);
FailedRetryEntry failed_retry_entry(const ManifestRow& row);
// The pretty JSON array of failed_retries.json.
std::string write_failed_retries_text(const std::vector<FailedRetryEntry>& entries);
// Each entry of a failed_retries.json (`file`, in its output folder), in file order: a regular file only, never
// waited on and never larger than such a list can be (anything else is a clear error at once), read a piece at a
// time, so that a list of a million entries costs what its reader keeps of them. The errors are those of reading
// the whole list as one value (a failed open or read gives the system's text unchanged); after an error, the entries
// handed over so far make no list and are dropped.
using FailedRetryStep = std::function<void(FailedRetryEntry&& entry)>;
std::expected<void, Error> read_failed_retries(const std::filesystem::path& file, const FailedRetryStep& step);

// What a retry takes from a failed_retries.json: the ids of the entries whose category is one of `categories` (of
// every entry when none are given), in file order with duplicates kept, one per line as an inline id list; and
// whether any entry of the whole list came from another source than `provider`.
struct RetrySelection {
  std::string ids;
  std::uint64_t count = 0;
  bool other_source = false;
};
std::expected<RetrySelection, Error> select_failed_retries(const std::filesystem::path& file,
                                                           std::string_view provider,
                                                           const std::vector<std::string>& categories);

std::expected<ManifestCheckRow, Error> read_manifest_check_row(const std::vector<std::string>& headers,
                                                               const platform::csv::Row& record);

}  // namespace garvik::core

template <>
struct garvik::platform::json::Record<garvik::core::ManifestCheckRow> {
  using R = garvik::core::ManifestCheckRow;
  static std::string empty() { return {}; }
  static constexpr std::string_view name = "ManifestCheckRow";
  static constexpr auto fields = std::tuple{
      defaulted("panoid", &R::panoid, empty),     defaulted("status", &R::status, empty),
      defaulted("filename", &R::filename, empty), defaulted("width", &R::width, empty),
      defaulted("height", &R::height, empty),
  };
};
