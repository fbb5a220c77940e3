#include "core/manifest_files.h"

#include <fmt/format.h>

#include "core/manifest_reader.h"
#include "core/output_folder.h"
#include "core/output_names.h"
#include "platform/csv/record.h"
#include "platform/fs/file.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace csv = platform::csv;

namespace {

// A failed list holds a row of a few hundred bytes for each panorama that failed; a run of a million stays below.
constexpr std::uint64_t max_failed_retries_bytes = std::uint64_t{1} << 30;

}  // namespace

std::string record_write_failure(const std::filesystem::path& path, const Error& error) {
  return fmt::format("failed to write {}: {}", path.string(), error.message());
}

namespace {

// The rows of the folder's earlier manifest to carry over; an error when there is one that cannot be read, which
// must then not be replaced by a manifest without its rows.
std::expected<std::vector<ManifestRow>, Error> read_previous_manifest(
    const OutputFolder& folder, const std::unordered_set<std::string>& current_panoids) {
  std::vector<ManifestRow> kept;
  auto bytes = read_folder_manifest(folder);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return kept;
  ManifestReader reader(**bytes);
  if (reader.header_damaged()) {
    return std::unexpected(Error("its first line, the header, is damaged or names a column twice; it was left as it was"));
  }
  csv::Row record;
  while (reader.next(record)) {
    auto row = read_manifest_row(reader.header(), record);
    if (row && keep_previous_manifest_row(*row, current_panoids)) kept.push_back(std::move(*row));
  }
  return kept;
}

}  // namespace

ManifestOutputs write_manifests(const std::filesystem::path& output_dir, const std::vector<ManifestRow>& rows,
                                const std::vector<std::string>& failed_ids) {
  auto folder = OutputFolder::open(output_dir);
  if (!folder) {
    ManifestOutputs outputs;
    outputs.manifest_path = output_dir / manifest_file_name;
    outputs.write_failures.push_back(record_write_failure(outputs.manifest_path, folder.error()));
    return outputs;
  }
  return write_manifests(**folder, rows, failed_ids);
}

ManifestOutputs write_manifests(const OutputFolder& folder, const std::vector<ManifestRow>& rows,
                                const std::vector<std::string>& failed_ids) {
  const std::filesystem::path& output_dir = folder.path();
  ManifestOutputs outputs;
  outputs.manifest_path = output_dir / manifest_file_name;

  std::unordered_set<std::string> current;
  current.reserve(rows.size());
  for (const auto& row : rows) current.insert(row.panoid);
  auto write = [&](const std::filesystem::path& path, std::string_view bytes) {
    if (auto written = folder.write_file(path.filename(), bytes); !written) {
      outputs.write_failures.push_back(record_write_failure(path, written.error()));
    }
  };
  // An earlier manifest that is there but cannot be read stays as it is: replacing it would lose its rows.
  if (auto previous = read_previous_manifest(folder, current); !previous) {
    outputs.write_failures.push_back(record_write_failure(outputs.manifest_path, previous.error()));
  } else {
    std::vector<ManifestRow> carried = rows_still_holding_their_files(std::move(*previous), rows);
    std::string text;
    if (!rows.empty() || !carried.empty()) write_manifest_header(text);
    for (const auto& row : rows) write_manifest_row(text, row);
    for (const auto& row : carried) write_manifest_row(text, row);
    write(outputs.manifest_path, text);
  }

  if (!failed_ids.empty()) {
    std::string list;
    for (const auto& id : failed_ids) {
      list += id;
      list += '\n';
    }
    outputs.failed_list_path = output_dir / failed_list_file_name;
    write(*outputs.failed_list_path, list);
  }

  auto entries = collect_failed_retry_entries(rows);
  if (!entries.empty()) {
    outputs.failed_retry_path = output_dir / failed_retry_file_name;
    write(*outputs.failed_retry_path, write_failed_retries_text(entries));
  }
  return outputs;
}

std::vector<ManifestRow> merge_previous_manifest(const std::filesystem::path& manifest_path,
                                                 const std::unordered_set<std::string>& current_panoids) {
  auto folder = OutputFolder::open_existing(manifest_path.parent_path());
  if (!folder) return {};
  auto kept = read_previous_manifest(**folder, current_panoids);
  return kept ? std::move(*kept) : std::vector<ManifestRow>();
}

bool keep_previous_manifest_row(const ManifestRow& row, const std::unordered_set<std::string>& current_panoids) {
  if (!current_panoids.empty() && current_panoids.contains(row.panoid)) return false;
  if (row.status != "exists" && row.status != "success") return false;
  return !row.filename.empty();
}

std::vector<FailedRetryEntry> collect_failed_retry_entries(const std::vector<ManifestRow>& rows) {
  std::vector<FailedRetryEntry> entries;
  for (const auto& row : rows) {
    if (row.status != "failed" && row.status != "no_metadata" && row.status != "no_streetview") continue;
    entries.push_back({row.provider, row.panoid, row.failure_category.empty() ? row.status : row.failure_category,
                       row.failure_stage.empty() ? row.stage : row.failure_stage, row.error, 1});
  }
  return entries;
}

std::string write_failed_retries_text(const std::vector<FailedRetryEntry>& entries) {
  platform::json::Writer writer(platform::json::Layout::pretty);
  writer.begin_array();
  for (const auto& entry : entries) platform::json::write(writer, entry);
  writer.end_array();
  return writer.take();
}

std::expected<std::vector<FailedRetryEntry>, Error> read_failed_retries(const std::filesystem::path& file) {
  const std::string shown = platform::text::to_valid_utf8(file.native());
  auto folder = OutputFolder::open_existing(file.parent_path());
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto text = (*folder)->read_file(file.filename(), max_failed_retries_bytes,
                                   fmt::format("{} is larger than a list of failed panoramas can be", shown));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(Error(fmt::format("{} is not there", shown), Error::Kind::not_found));
  return platform::json::read_text<std::vector<FailedRetryEntry>>(**text);
}

std::expected<ManifestCheckRow, Error> read_manifest_check_row(const std::vector<std::string>& headers,
                                                               const platform::csv::Row& record) {
  return csv::read_row<ManifestCheckRow>(headers, record);
}

}  // namespace garvik::core
