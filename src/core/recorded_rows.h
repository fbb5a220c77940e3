#pragma once
// RecordedRows: the rows a job has recorded, held as compactly as a job of millions of panoramas needs. Each row is
// kept as the manifest line it will be written as (in blocks of 1 MiB that never move), with a mark of three bytes
// that answers what the counters, the stage list, the run summary and the checkpoint ask of a row without reading
// the line again. A row costs its line and about twenty bytes, where a ManifestRow costs a kilobyte.
//
// Not thread safe: its owner guards it (JobOutcomes does, with its mutex).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest_row.h"

namespace garvik::core {

enum class RowStatus : std::uint8_t { success, exists, failed, no_metadata, no_streetview, cancelled, other };
enum class DepthMapMark : std::uint8_t { none, saved, missing, error, disabled };

// What a row says of itself, in a few bytes.
struct RowMark {
  RowStatus status = RowStatus::other;
  // The job stage a failure is counted against (an index into job_stages), or none_stage.
  std::uint8_t failure_stage = none_stage;
  DepthMapMark depth_map = DepthMapMark::none;

  static constexpr std::uint8_t none_stage = 0xFF;
  static RowMark of(const ManifestRow& row);
  // failed, no_metadata or no_streetview: the rows of the failed lists.
  bool is_failure() const {
    return status == RowStatus::failed || status == RowStatus::no_metadata || status == RowStatus::no_streetview;
  }
};

class RecordedRows {
 public:
  RecordedRows() = default;
  // Rows made elsewhere (tests, single items), held the same way.
  RecordedRows(const std::vector<ManifestRow>& rows);  // NOLINT: implicit on purpose
  RecordedRows(RecordedRows&&) noexcept = default;
  RecordedRows& operator=(RecordedRows&&) noexcept = default;

  // Room for this many rows' marks up front, so that a large job's index is not copied as it grows.
  void reserve(std::size_t rows);
  void push_back(const ManifestRow& row);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  RowMark mark(std::size_t i) const { return entries_[i].mark; }
  // The row's manifest line, its line end included: exactly what write_manifest_row wrote for it.
  std::string_view line(std::size_t i) const;
  // The whole row again.
  ManifestRow row(std::size_t i) const;
  // One column of the row, by its number (manifest_row_column_index); `scratch` holds it when it had to be unquoted.
  std::string_view column(std::size_t i, std::size_t column, std::string& scratch) const;
  std::string_view panoid(std::size_t i, std::string& scratch) const;

 private:
  struct Entry {
    std::uint32_t block = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    RowMark mark;
  };
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
    std::size_t size = 0;
  };
  std::vector<Block> blocks_;
  std::vector<Entry> entries_;
};

// One column of a line that write_manifest_row wrote (a field is quoted only when it must be); `scratch` holds it
// when it had to be unquoted.
std::string_view written_manifest_column(std::string_view line, std::size_t column, std::string& scratch);

// The row a line that write_manifest_row wrote holds.
ManifestRow read_written_manifest_line(std::string_view line);

// The panoids of the rows of the failed lists, in order.
std::vector<std::string> failed_panoids(const RecordedRows& rows);

}  // namespace garvik::core
