#include "core/manifest_files.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>

#include <fmt/format.h>

#include "core/manifest_carry.h"
#include "core/manifest_reader.h"
#include "core/output_folder.h"
#include "core/naming.h"
#include "core/output_names.h"
#include "platform/csv/record.h"
#include "platform/fs/file.h"
#include "platform/json/stream_reader.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace csv = platform::csv;

namespace {

// A failed list holds a row of a few hundred bytes for each panorama that failed; a run of a million stays below.
constexpr std::uint64_t max_failed_retries_bytes = std::uint64_t{1} << 30;

}  // namespace

std::string record_write_failure(const std::filesystem::path& path, const Error& error) {
  return record_file_error(RecordFile::manifest, path, error).text();
}

RecordFileError record_file_error(RecordFile file, const std::filesystem::path& path, const Error& error) {
  return {file, path.string(), error.message()};
}

bool ManifestOutputs::manifest_written() const {
  return std::ranges::none_of(write_failures, [](const RecordFileError& e) { return e.file == RecordFile::manifest; });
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

namespace {

// Takes the pieces of a file as they are produced.
using PieceSink = std::function<void(std::string_view)>;

void write_lines(const PieceSink& sink, const RecordedRows& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) sink(rows.line(i));
}

// A record file of the folder written as it is produced, through the folder's streamed writer: pieces gathered into
// large writes, landed by one rename, the temporary removed on any failure.
std::expected<void, Error> write_in_pieces(const OutputFolder& folder, const std::filesystem::path& relative,
                                           const std::function<std::expected<void, Error>(const PieceSink&)>& produce) {
  auto writer = folder.begin_file(relative);
  if (!writer) return std::unexpected(std::move(writer.error()));
  constexpr std::size_t buffer_bytes = std::size_t{1} << 20;
  std::string buffer;
  buffer.reserve(buffer_bytes);
  std::optional<Error> failure;
  const auto flush = [&](std::string_view bytes) {
    if (failure || bytes.empty()) return;
    if (auto appended = writer->append(bytes); !appended) failure = std::move(appended.error());
  };
  auto produced = produce([&](std::string_view piece) {
    if (failure) return;
    if (buffer.size() + piece.size() > buffer_bytes) {
      flush(buffer);
      buffer.clear();
    }
    if (piece.size() >= buffer_bytes) {
      flush(piece);
      return;
    }
    buffer.append(piece);
  });
  if (!produced && !failure) failure = std::move(produced.error());
  flush(buffer);
  if (failure) {
    writer->abandon();
    return std::unexpected(std::move(*failure));
  }
  return writer->commit();
}

ManifestOutputs write_record_files(const OutputFolder& folder, const RecordedRows& rows,
                                   const std::vector<std::string>* failed_ids, const std::function<void()>& merging) {
  const std::filesystem::path& output_dir = folder.path();
  ManifestOutputs outputs;
  outputs.manifest_path = output_dir / manifest_file_name;
  auto write = [&](RecordFile file, const std::filesystem::path& path,
                   const std::function<std::expected<void, Error>(const PieceSink&)>& produce) {
    auto written = write_in_pieces(folder, path.filename(), produce);
    if (!written) outputs.write_failures.push_back(record_file_error(file, path, written.error()));
    return written.has_value();
  };
  // An earlier manifest that is there but cannot be read stays as it is: replacing it would lose its rows.
  // Its rows are carried as they are read, after this run's; a read that fails part way leaves it as it was too.
  if (auto carried = ManifestCarry::gather(folder, rows); !carried) {
    outputs.write_failures.push_back(record_file_error(RecordFile::manifest, outputs.manifest_path, carried.error()));
  } else {
    write(RecordFile::manifest, outputs.manifest_path, [&](const PieceSink& sink) -> std::expected<void, Error> {
      if (!rows.empty() || !carried->empty()) {
        std::string header;
        write_manifest_header(header);
        sink(header);
      }
      write_lines(sink, rows);
      if (merging) merging();
      return carried->write(sink);
    });
  }

  std::size_t failures = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) failures += rows.mark(i).is_failure() ? 1 : 0;
  const bool any_failed_id = failed_ids ? !failed_ids->empty() : failures > 0;
  if (any_failed_id) {
    const std::filesystem::path path = output_dir / failed_list_file_name;
    const bool written = write(RecordFile::failed_list, path, [&](const PieceSink& sink) -> std::expected<void, Error> {
      if (failed_ids) {
        for (const auto& id : *failed_ids) {
          sink(id);
          sink("\n");
        }
        return {};
      }
      std::string scratch;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows.mark(i).is_failure()) continue;
        sink(rows.panoid(i, scratch));
        sink("\n");
      }
      return {};
    });
    if (written) outputs.failed_list_path = path;
  }

  if (failures > 0) {
    const std::filesystem::path path = output_dir / failed_retry_file_name;
    // The pretty array of the entries, one entry's text at a time: the same bytes as writing them all at once.
    const bool written = write(RecordFile::failed_retries, path, [&](const PieceSink& sink) -> std::expected<void, Error> {
      sink("[");
      bool first = true;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows.mark(i).is_failure()) continue;
        platform::json::Writer entry(platform::json::Layout::pretty);
        entry.begin_array();
        platform::json::write(entry, failed_retry_entry(rows.row(i)));
        entry.end_array();
        // "[\n  {...}\n]": the entry's lines, already indented as an element.
        std::string_view text = entry.text();
        text.remove_prefix(1);
        text.remove_suffix(2);
        if (!first) sink(",");
        first = false;
        sink(text);
      }
      sink("\n]");
      return {};
    });
    if (written) outputs.failed_retry_path = path;
  }
  return outputs;
}

}  // namespace

ManifestOutputs write_manifests(const std::filesystem::path& output_dir, const std::vector<ManifestRow>& rows,
                                const std::vector<std::string>& failed_ids) {
  auto folder = OutputFolder::open(output_dir);
  if (!folder) {
    ManifestOutputs outputs;
    outputs.manifest_path = output_dir / manifest_file_name;
    outputs.write_failures.push_back(record_file_error(RecordFile::manifest, outputs.manifest_path, folder.error()));
    return outputs;
  }
  return write_manifests(**folder, rows, failed_ids);
}

ManifestOutputs write_manifests(const OutputFolder& folder, const std::vector<ManifestRow>& rows,
                                const std::vector<std::string>& failed_ids) {
  return write_record_files(folder, RecordedRows(rows), &failed_ids, {});
}

ManifestOutputs write_job_manifests(const OutputFolder& folder, const RecordedRows& rows,
                                    const std::function<void()>& merging) {
  return write_record_files(folder, rows, nullptr, merging);
}

std::expected<std::filesystem::path, Error> find_failed_list(std::string_view output_dir) {
  for (const std::string_view name : {failed_retry_file_name, failed_list_file_name}) {
    const std::filesystem::path path = std::filesystem::path(output_dir) / name;
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec) return path;
  }
  return std::unexpected(Error(fmt::format(
      "no failed panoid list found in {} (expected failed_retries.json or failed_panoids.txt)", output_dir)));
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

FailedRetryEntry failed_retry_entry(const ManifestRow& row) {
  return {row.provider, row.panoid, row.failure_category.empty() ? row.status : row.failure_category,
          row.failure_stage.empty() ? row.stage : row.failure_stage, row.error, 1};
}

std::vector<FailedRetryEntry> collect_failed_retry_entries(const std::vector<ManifestRow>& rows) {
  std::vector<FailedRetryEntry> entries;
  for (const auto& row : rows) {
    if (row.status != "failed" && row.status != "no_metadata" && row.status != "no_streetview") continue;
    entries.push_back(failed_retry_entry(row));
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

namespace {

// The system's own text of a failed open or read, without the door's words around it: the list's readers answer a
// read failure with the read error's text unchanged. The door's refusal of what is no regular file and its bound
// keep their own texts.
Error system_text_of(const Error& error) {
  const auto causes = error.causes();
  return Error(causes.empty() ? error.message() : causes.back(), error.kind());
}
Error read_error_unchanged(Error error) {
  if (error.is(Error::Kind::not_regular) || error.is(Error::Kind::too_large)) return error;
  return system_text_of(error);
}

}  // namespace

std::expected<void, Error> read_failed_retries(const std::filesystem::path& file, const FailedRetryStep& step) {
  const std::string shown = platform::text::to_valid_utf8(file.native());
  auto folder = OutputFolder::open_existing(file.parent_path());
  // The folder is the one the caller names, no place of the door's: whatever stops its open is the system's to tell.
  if (!folder) return std::unexpected(system_text_of(folder.error()));
  auto opened = (*folder)->open_file(file.filename(), max_failed_retries_bytes,
                                     fmt::format("{} is larger than a list of failed panoramas can be", shown));
  if (!opened) return std::unexpected(read_error_unchanged(std::move(opened.error())));
  if (!*opened) return std::unexpected(Error(platform::fs::os_error_text(ENOENT), Error::Kind::not_found));
  // A list of a million entries is read a piece at a time. Its faults are told in the order a whole read tells
  // them: the text's own first, then the first entry that is no entry, then anything after the list.
  platform::json::ByteSource in((*opened)->file.fd(), (*opened)->size);
  std::optional<Error> first_bad_entry;
  auto read = platform::json::read_stream_array(
      in, platform::json::Codec<std::vector<FailedRetryEntry>>::expecting,
      [&](platform::json::Node& node) -> std::expected<void, Error> {
        if (first_bad_entry) return {};
        auto entry = platform::json::Codec<FailedRetryEntry>::read(platform::json::View(node));
        if (!entry) {
          first_bad_entry = std::move(entry.error());
        } else {
          step(std::move(*entry));
        }
        return {};
      });
  if (in.read_error() != 0) return std::unexpected(Error(platform::fs::os_error_text(in.read_error())));
  if (!read) return read;
  if (first_bad_entry) return std::unexpected(std::move(*first_bad_entry));
  return platform::json::finish_stream(in);
}

std::expected<RetrySelection, Error> select_failed_retries(const std::filesystem::path& file,
                                                           std::string_view provider,
                                                           const std::vector<std::string>& categories) {
  RetrySelection selection;
  auto read = read_failed_retries(file, [&](FailedRetryEntry&& entry) {
    if (entry.provider != provider) selection.other_source = true;
    if (!categories.empty() && std::ranges::find(categories, entry.category) == categories.end()) return;
    if (selection.count++ > 0) selection.ids += '\n';
    selection.ids += entry.panoid;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return selection;
}

std::expected<ManifestCheckRow, Error> read_manifest_check_row(const std::vector<std::string>& headers,
                                                               const platform::csv::Row& record) {
  return csv::read_row<ManifestCheckRow>(headers, record);
}

}  // namespace garvik::core
