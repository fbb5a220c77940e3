#pragma once
// A download manifest opened as a dataset: the path checks shared by browsing and the selection export, and the
// manifest's rows held compactly. Every cell of every row lives in one text with an end offset per column, so a
// manifest of a few hundred thousand rows takes about twice its file size in memory rather than a string object
// per cell. Rows are read by header names with the same defaults and errors as any other manifest reader.
// Nothing is cached between calls; a DatasetManifest is a plain value owned by its caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest_row.h"
#include "platform/error/error.h"

namespace garvik::commands {

// Column numbers, in the manifest's declared column order.
enum class ManifestColumn : std::size_t {
  provider = 0,
  source_id,
  captured_at,
  image_type,
  sequence_id,
  metadata_path,
  schema_version,
  panoid,
  status,
  stage,
  failure_stage,
  failure_category,
  lat,
  lon,
  year,
  month,
  heading,
  width,
  height,
  zoom,
  filename,
  depth_map_status,
  depth_map_path,
  depth_map_width,
  depth_map_height,
  depth_map_error,
  error,
};
inline constexpr std::size_t manifest_column_count = 27;

class DatasetManifest {
 public:
  std::size_t size() const { return ends_.size() / manifest_column_count; }
  std::string_view cell(std::size_t row, ManifestColumn column) const;
  // The whole row as a record (schemaVersion read back from its checked text).
  core::ManifestRow row(std::size_t row) const;

  // Appends one row, its cells in column order. Fails once the cells of all rows pass 4 GiB.
  std::expected<void, Error> append(const std::array<std::string_view, manifest_column_count>& cells);
  void reserve(std::size_t rows, std::size_t cell_bytes);
  std::size_t memory_bytes() const { return cells_.capacity() + ends_.capacity() * sizeof(std::uint32_t); }

 private:
  std::string cells_;
  std::vector<std::uint32_t> ends_;  // end offset of each cell in cells_
};

// The trimmed path when it names a regular file (symbolic links followed). Errors: "Manifest path is empty.",
// "Manifest does not exist: {}" when the path cannot be examined, "Manifest path is not a file: {}".
std::expected<std::filesystem::path, Error> check_manifest_path(std::string_view text);

// The folder holding the manifest; a bare file name gives the empty path (the working folder). Fails with
// "Manifest has no parent directory." for a path without a last component.
std::expected<std::filesystem::path, Error> manifest_parent_dir(const std::filesystem::path& path);

// All rows in file order. The first unreadable record, a record with another field count than the header, or a
// cell that does not fit its column (a schemaVersion that is not a number, a column given twice) ends the load
// with the reader's text. An empty file or a header alone gives no rows. The file is opened without waiting, so a
// FIFO never blocks the caller.
std::expected<DatasetManifest, Error> load_dataset_manifest(const std::filesystem::path& path);

}  // namespace garvik::commands
