#pragma once
// What a job finds already in its output directory: the scan before the downloads begin (rows of an earlier
// manifest and image files whose names reveal a panorama id), and the exact check of one panorama once its
// metadata is known. Both only read the file system.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/depth_map_outcome.h"
#include "core/image_file.h"
#include "core/job_config.h"
#include "core/manifest_row.h"
#include "core/output_folder.h"
#include "core/recorded_rows.h"
#include "core/text_map.h"
#include "core/panorama_metadata.h"
#include "platform/error/error.h"
#include "platform/fs/folder_handle.h"

namespace garvik::core {

// The rows of panoramas found in a folder, one per panoid, each held as its manifest line: a folder of a million
// images is a usual second run.
class ExistingOutputs {
 public:
  bool contains(std::string_view panoid) const { return index_.contains(panoid); }
  std::optional<ManifestRow> find(std::string_view panoid) const;
  // The panoid's row, given out once.
  std::optional<ManifestRow> take(std::string_view panoid);
  // The row of its panoid, in place of one found before.
  void insert_or_assign(const ManifestRow& row);
  // The row of its panoid unless one was found before.
  void insert(const ManifestRow& row);
  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

 private:
  TextMap index_;  // panoid -> the row's line
};

// The largest depth map file looked at: a 512x256 image needs far less even stored with 16-bit RGBA and no
// compression, and its pixels are decoded within depth_map_decode_budget.
inline constexpr std::uint64_t max_depth_map_file_bytes = std::uint64_t{2} << 20;
inline constexpr std::uint64_t depth_map_decode_budget = std::uint64_t{16} << 20;

// Everything below is read through the folder's descriptor, one component at a time, never through a link, never
// waiting on a FIFO or a device, and bounded by what the file's kind can hold.

// Never fails: every problem only leaves entries out. With `panoids`, only theirs are kept: what the scan holds is
// then set by the job's ids and the names their rows give, not by the folder's other files and rows.
ExistingOutputs scan_existing_outputs(const OutputFolder& folder, std::string_view naming_template,
                                      const std::vector<std::string>* panoids = nullptr);

// The exact output of one panorama whose metadata is known: none when it must be downloaded (overwrite on, no
// usable image, or the wrong size in auto mode), an "exists" row when a valid image is there. A name is an image
// present only when a regular file (no link) stands there; it is looked at through one descriptor, so the file
// whose size is judged is the one whose row is given.
std::expected<std::optional<ManifestRow>, Error> check_existing_panorama(const JobConfig& config,
                                                                         const OutputFolder& folder,
                                                                         const PanoramaMetadata& metadata);

// The image file at `relative`, opened for reading: none unless a regular file of one byte or more, within
// max_image_file_bytes, stands there and no link is on the way.
std::optional<platform::fs::OpenFile> open_present_image(const OutputFolder& folder,
                                                         const std::filesystem::path& relative);

// The depth map beside an image already present (`name` its rendered relative name): saved with its size, missing
// when nothing is at its name, or an error naming what stands there instead or why it cannot be decoded.
DepthMapOutcome existing_depth_map(const OutputFolder& folder, std::string_view name);

// Anything at the place, a link (dangling or not) included, or on the way to it.
bool something_at(const OutputFolder& folder, const std::filesystem::path& relative);

// The open file begins with FF D8 FF.
bool is_jpeg_file(int fd);

// The zoom digits after the last "_z" of a file name, up to the next '.'; empty when there are none.
std::string zoom_from_file_name(std::string_view file_name);

// Folder names the walk never enters.
bool is_reserved_output_name(std::string_view name);

}  // namespace garvik::core
