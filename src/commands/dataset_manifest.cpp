/*
 * Checks a manifest's path, reads the file through the CSV reader and packs its rows into one text
 * with end offsets. Loading maps header positions to manifest columns once, then fills an array of
 * 27 cells per record and hands it to append, which copies it. The numeric schemaVersion is
 * checked during loading, so that row() can convert it later without an error path. Reading a cell
 * is then plain offset arithmetic.
 */
#include "commands/dataset_manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/csv/csv.h"
#include "platform/fs/file.h"
#include "platform/text/utf8.h"

namespace garvik::commands {

namespace fs = std::filesystem;
namespace csv = platform::csv;

namespace {

// End offsets are stored in 32 bits, so this limit applies both to the file read and to the packed
// cells; raising it means widening ends_ too.
constexpr std::uint64_t max_manifest_bytes = std::numeric_limits<std::uint32_t>::max();

// Cells a manifest without that column reads as.
std::string_view absent_cell(ManifestColumn column) {
  // This applies when the header lacks the column; a provider cell that is present but empty stays
  // empty.
  if (column == ManifestColumn::provider) return "google";
  if (column == ManifestColumn::schema_version) return "0";
  return "";
}

}  // namespace

// For row 2 and status (column 8) the cell number is 2 * 27 + 8 = 62, so the text runs from
// ends_[61] to ends_[62]. The row must be below size(), and the view lasts only until the manifest
// is next changed or destroyed.
std::string_view DatasetManifest::cell(std::size_t row, ManifestColumn column) const {
  const std::size_t at = row * manifest_column_count + static_cast<std::size_t>(column);
  const std::size_t begin = at == 0 ? 0 : ends_[at - 1];
  return std::string_view(cells_).substr(begin, ends_[at] - begin);
}

// Fields are visited in declared order and counted, so ManifestColumn must keep the same order as
// the record's fields.
core::ManifestRow DatasetManifest::row(std::size_t row) const {
  core::ManifestRow record;
  std::size_t column = 0;
  platform::json::for_each_field<core::ManifestRow>([&](const auto& field) {
    const std::string_view text = cell(row, static_cast<ManifestColumn>(column++));
    using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
    if constexpr (std::is_same_v<Member, std::string>) {
      record.*field.member = std::string(text);
    } else {
      // Checked when the row was loaded.
      record.*field.member = static_cast<Member>(csv::parse_unsigned(text, std::numeric_limits<Member>::max()).value_or(0));
    }
  });
  return record;
}

std::expected<void, Error> DatasetManifest::append(const std::array<std::string_view, manifest_column_count>& cells) {
  // The size is summed before anything is stored, so a refused row leaves the manifest as it was.
  std::size_t added = 0;
  for (auto text : cells) added += text.size();
  if (cells_.size() + added > max_manifest_bytes) return std::unexpected(Error("Manifest is too large to browse."));
  for (auto text : cells) {
    cells_.append(text);
    // An empty cell still gets an entry, repeating the previous offset: "google" followed by ""
    // stores 6 and 6. size() relies on 27 entries per row.
    ends_.push_back(static_cast<std::uint32_t>(cells_.size()));
  }
  return {};
}

void DatasetManifest::reserve(std::size_t rows, std::size_t cell_bytes) {
  cells_.reserve(cell_bytes);
  ends_.reserve(rows * manifest_column_count);
}

std::expected<fs::path, Error> check_manifest_path(std::string_view text) {
  const std::string_view trimmed = platform::text::trim(text);
  if (trimmed.empty()) return std::unexpected(Error("Manifest path is empty."));
  // stat needs a null-terminated name, which a trimmed view does not provide.
  fs::path path(trimmed);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error(fmt::format("Manifest does not exist: {}", trimmed)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error(fmt::format("Manifest path is not a file: {}", trimmed)));
  return path;
}

std::expected<fs::path, Error> manifest_parent_dir(const fs::path& path) {
  // "/data/m.csv" gives "/data", while "/data/", "/" and the empty path are refused.
  if (!path.has_filename() || path == path.root_path()) {
    return std::unexpected(Error("Manifest has no parent directory."));
  }
  return path.parent_path();
}

std::expected<DatasetManifest, Error> load_dataset_manifest(const fs::path& path) {
  auto text = platform::fs::read_regular_file(path, max_manifest_bytes, "Manifest is too large to browse.");
  if (!text) return std::unexpected(std::move(text.error()));

  csv::Reader reader(*text, {.has_headers = true, .flexible = false, .trim = false});
  auto headers = reader.headers();
  if (!headers) return std::unexpected(std::move(headers.error()));
  // The header "status,extra,panoid" becomes 8, nothing, 7; a column without a number is skipped
  // in every record.
  std::vector<std::optional<std::size_t>> column_of;
  for (const auto& name : *headers) column_of.push_back(core::manifest_row_column_index(name));

  DatasetManifest manifest;
  // Only an estimate: line breaks inside quoted cells count as rows, and filled-in defaults can
  // add text the file does not have.
  manifest.reserve(static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')), text->size());
  csv::Row record;
  std::array<std::string_view, manifest_column_count> cells;
  std::array<bool, manifest_column_count> seen;
  while (true) {
    auto more = reader.next(record);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    seen.fill(false);
    for (std::size_t i = 0; i < record.fields.size() && i < column_of.size(); ++i) {
      if (!column_of[i]) continue;
      const std::size_t column = *column_of[i];
      // Tested per record, so a header that repeats a column is accepted as long as no row
      // follows.
      if (seen[column]) {
        return std::unexpected(csv::deserialize_error(
            record.position, fmt::format("duplicate field `{}`", (*headers)[i])));
      }
      seen[column] = true;
      if (column == static_cast<std::size_t>(ManifestColumn::schema_version)) {
        auto version = csv::parse_unsigned(record.fields[i], std::numeric_limits<std::uint32_t>::max());
        if (!version) {
          // The message names the position in the file's header, not the manifest column number.
          return std::unexpected(csv::deserialize_error(record.position, fmt::format("field {}: {}", i, version.error())));
        }
      }
      cells[column] = record.fields[i];
    }
    // Every column is written for every record, either above or here, so cells needs no clearing
    // between rows.
    for (std::size_t column = 0; column < manifest_column_count; ++column) {
      if (!seen[column]) cells[column] = absent_cell(static_cast<ManifestColumn>(column));
    }
    if (auto added = manifest.append(cells); !added) return std::unexpected(std::move(added.error()));
  }
  return manifest;
}

}  // namespace garvik::commands
