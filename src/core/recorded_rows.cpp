/*
 * Serialises each row once into manifest text at the end of a large block, and keeps a small entry
 * with its block, offset, length and mark. Reading goes the other way: line() turns an entry into
 * a view of its block, and written_manifest_column scans that view for one field, which row(),
 * column() and panoid() build on. push_back only appends, so an index keeps naming the same row.
 */
#include "core/recorded_rows.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/job_stages.h"

namespace garvik::core {

namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;

// The index is narrowed to a byte and 0xFF means no stage, so job_stages may hold at most 255
// keys.
std::uint8_t stage_index(std::string_view key) {
  for (std::size_t i = 0; i < job_stages.size(); ++i) {
    if (job_stages[i].key == key) return static_cast<std::uint8_t>(i);
  }
  return RowMark::none_stage;
}

RowStatus status_of(std::string_view status) {
  if (status == "success") return RowStatus::success;
  if (status == "exists") return RowStatus::exists;
  if (status == "failed") return RowStatus::failed;
  if (status == "no_metadata") return RowStatus::no_metadata;
  if (status == "no_streetview") return RowStatus::no_streetview;
  if (status == "cancelled") return RowStatus::cancelled;
  return RowStatus::other;
}

DepthMapMark depth_map_of(std::string_view status) {
  if (status == "saved") return DepthMapMark::saved;
  if (status == "missing") return DepthMapMark::missing;
  if (status == "error") return DepthMapMark::error;
  if (status == "disabled") return DepthMapMark::disabled;
  return DepthMapMark::none;
}

}  // namespace

RowMark RowMark::of(const ManifestRow& row) {
  RowMark mark;
  mark.status = status_of(row.status);
  mark.depth_map = depth_map_of(row.depth_map_status);
  // The stage a failure counts against, as attribute_row_to_stage counts it.
  switch (mark.status) {
    case RowStatus::failed:
      // An empty failure_stage counts as write, while a name that job_stages lacks gives
      // none_stage.
      mark.failure_stage = stage_index(row.failure_stage.empty() ? "write" : row.failure_stage);
      break;
    case RowStatus::no_metadata:
    case RowStatus::no_streetview:
      mark.failure_stage = stage_index("metadata");
      break;
    // A status that status_of does not know still counts against a stage, though is_failure()
    // leaves it out of the failed lists.
    case RowStatus::other:
      mark.failure_stage = stage_index("write");
      break;
    default:
      break;
  }
  return mark;
}

RecordedRows::RecordedRows(const std::vector<ManifestRow>& rows) {
  reserve(rows.size());
  for (const auto& row : rows) push_back(row);
}

void RecordedRows::reserve(std::size_t rows) { entries_.reserve(rows); }

void RecordedRows::push_back(const ManifestRow& row) {
  thread_local std::string line;
  line.clear();
  write_manifest_row(line, row);
  // Thrown before blocks_ or entries_ change, so a refused row leaves the stored ones as they
  // were.
  if (line.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("manifest row too long");
  // Only the last block is tried: with 576 bytes left, a 600-byte line opens a new block and those
  // 576 stay unused.
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < line.size()) {
    // A row longer than a block gets a block of its own.
    const std::size_t size = std::max(block_bytes, line.size());
    // When blocks_ grows, only the pointers move, so views from line() stay valid as rows are
    // added.
    blocks_.push_back({std::make_unique_for_overwrite<char[]>(size), 0, size});
  }
  Block& block = blocks_.back();
  std::memcpy(block.bytes.get() + block.used, line.data(), line.size());
  entries_.push_back({static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block.used),
                      static_cast<std::uint32_t>(line.size()), RowMark::of(row)});
  block.used += line.size();
}

std::string_view RecordedRows::line(std::size_t i) const {
  const Entry& entry = entries_[i];
  return {blocks_[entry.block].bytes.get() + entry.offset, entry.length};
}

ManifestRow RecordedRows::row(std::size_t i) const { return read_written_manifest_line(line(i)); }

// A line that cannot be read back gives a default row, not an error.
ManifestRow read_written_manifest_line(std::string_view text) {
  platform::csv::Row record;
  std::string scratch;
  for (std::size_t column = 0; column < json::field_count<ManifestRow>; ++column) {
    record.fields.emplace_back(written_manifest_column(text, column, scratch));
  }
  auto read = read_manifest_row({}, record);
  // The line was written from a row by this program; it reads back as that row.
  return read ? std::move(*read) : ManifestRow{};
}

std::string_view RecordedRows::column(std::size_t i, std::size_t column, std::string& scratch) const {
  return written_manifest_column(line(i), column, scratch);
}

std::string_view RecordedRows::panoid(std::size_t i, std::string& scratch) const {
  static const std::size_t panoid_column = *manifest_row_column_index("panoid");
  return column(i, panoid_column, scratch);
}

// Walks the fields from the left. In a,"b ""x""",c column 1 is unquoted into scratch as b "x",
// while columns 0 and 2 are views into the line itself. A result in scratch lasts only until
// scratch is used again, and a column past the end reads as empty, just like an empty field.
std::string_view written_manifest_column(std::string_view line, std::size_t column, std::string& scratch) {
  std::size_t pos = 0;
  for (std::size_t current = 0;; ++current) {
    if (pos < line.size() && line[pos] == '"') {
      // Quoted: up to the quote that is not doubled.
      std::size_t end = pos + 1;
      bool doubled = false;
      while (end < line.size()) {
        if (line[end] == '"') {
          // Both quotes of a pair are skipped together, or the second would be taken for the
          // closing one.
          if (end + 1 < line.size() && line[end + 1] == '"') {
            doubled = true;
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      if (current == column) {
        std::string_view inner = line.substr(pos + 1, end - pos - 1);
        if (!doubled) return inner;
        scratch.clear();
        for (std::size_t k = 0; k < inner.size(); ++k) {
          scratch.push_back(inner[k]);
          if (inner[k] == '"') ++k;
        }
        return scratch;
      }
      // With no closing quote, end is already the line's size, and min keeps pos from passing it.
      pos = std::min(line.size(), end + 1);
    } else {
      std::size_t end = pos;
      while (end < line.size() && line[end] != ',' && line[end] != '\n') ++end;
      if (current == column) return line.substr(pos, end - pos);
      pos = end;
    }
    // Anything but a comma here, such as the line end, means there are no more fields.
    if (pos >= line.size() || line[pos] != ',') return {};
    ++pos;
  }
}

std::vector<std::string> failed_panoids(const RecordedRows& rows) {
  std::vector<std::string> ids;
  std::string scratch;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows.mark(i).is_failure()) ids.emplace_back(rows.panoid(i, scratch));
  }
  return ids;
}

}  // namespace garvik::core
