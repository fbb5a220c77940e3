#pragma once
// Dataset browsing: one filtered page of a download manifest with the facts of each page row's files on disk, and
// counters over the whole manifest. Every call reads the manifest and the folder anew and keeps nothing; only the
// rows of the page (at most 200) get per-file work beyond one file check per "success" or "exists" row.

#include <cstddef>
#include <expected>
#include <string>

#include "commands/dataset_index.h"
#include "commands/dataset_manifest.h"
#include "protocol/dataset_records.h"
#include "platform/error/error.h"

namespace garvik::commands {

inline constexpr std::uint64_t min_dataset_page_size = 25;
inline constexpr std::uint64_t max_dataset_page_size = 200;

// A protocol::DatasetFilter made ready for testing many rows: the query trimmed and lower-cased once. One filter serves one
// thread (it keeps a scratch text).
class DatasetRowFilter {
 public:
  explicit DatasetRowFilter(const protocol::DatasetFilter& filter);

  // The query, status and depth map tests, then missing-only. `image_missing()` is asked only for missing-only
  // filters, after the other tests passed.
  template <class ImageMissing>
  bool matches(const DatasetManifest& manifest, std::size_t row, ImageMissing&& image_missing) const {
    if (!matches_texts(manifest, row)) return false;
    if (!missing_only_) return true;
    return counts_as_image(manifest.cell(row, ManifestColumn::status)) && image_missing();
  }

  // "success" and "exists" rows are the ones whose image should be on disk.
  static bool counts_as_image(std::string_view status) { return status == "success" || status == "exists"; }

 private:
  bool matches_texts(const DatasetManifest& manifest, std::size_t row) const;

  std::string query_;
  std::string status_;
  std::string depth_map_status_;
  bool missing_only_ = false;
  mutable std::string joined_;  // scratch text of the searched columns
};

// A "success" or "exists" row whose image path is not a regular file. `scratch` holds the path text between calls.
bool dataset_image_missing(const DatasetImageIndex& index, const DatasetManifest& manifest, std::size_t row,
                           std::string& scratch);

bool dataset_row_matches_filter(const DatasetManifest& manifest, std::size_t row, const protocol::DatasetFilter& filter,
                                const DatasetImageIndex& index);

// The row as the dataset view shows it: its columns, its image file's size, kind and header size, and whether its
// depth map exists. `row` is also its manifest position.
protocol::DatasetRow build_dataset_row(const DatasetManifest& manifest, std::size_t row, const DatasetImageIndex& index);

// Errors are those of check_manifest_path, manifest_parent_dir and load_dataset_manifest, unchanged.
std::expected<protocol::DatasetBrowseResponse, Error> browse_dataset_page(const protocol::DatasetBrowseRequest& request);

}  // namespace garvik::commands
