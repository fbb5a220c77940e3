#pragma once
// What a job finds already in its output directory: the scan before the downloads begin (rows of an earlier
// manifest and image files whose names reveal a panorama id), and the exact check of one panorama once its
// metadata is known. Both only read the file system.

#include <cstdint>
#include <expected>
#include <memory>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/depth_map_outcome.h"
#include "core/image_file.h"
#include "core/job_config.h"
#include "core/manifest_reader.h"
#include "core/manifest_row.h"
#include "core/output_folder.h"
#include "core/recorded_rows.h"
#include "core/text_map.h"
#include "core/panorama_metadata.h"
#include "platform/error/error.h"
#include "platform/fs/folder_handle.h"

namespace garvik::core {

// The rows of panoramas found in a folder, one per panoid: a folder of a million images is a usual second run. A
// row is held as where it lies, not as its text: the place of its record in the manifest the scan read (kept open
// and read again when the row is asked for), or the zoom and name of an image the walk found. A row costs its panoid
// and a few dozen bytes, however long its file's name, so a job's scan and the rows it records are not both whole
// in memory.
class ExistingOutputs {
 public:
  bool contains(std::string_view panoid) const { return index_.contains(panoid); }
  // The panoid's row; none also when its manifest record no longer reads as that panoid's present row (the file was
  // changed behind the job's back: the panorama is then looked at again as if it were not found).
  std::optional<ManifestRow> find(std::string_view panoid) const;
  // The panoid's row, given out once.
  std::optional<ManifestRow> take(std::string_view panoid);
  // The manifest record at `record` holds the panoid's row, in place of one found before.
  void assign_manifest_row(std::string_view panoid, ManifestRecordPlace record);
  // An image the walk found, unless its panoid has a row already.
  void insert_found_image(std::string_view panoid, std::string_view zoom, std::string_view relative);
  // The manifest the rows' places are in, as the scan read it.
  void keep_manifest(std::shared_ptr<const FolderManifestStream> manifest, std::vector<std::string> header);
  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

 private:
  TextMap index_;  // panoid -> 'm' and the record's packed place, or 'f', the zoom, '/' and the name
  std::shared_ptr<const FolderManifestStream> manifest_;
  std::vector<std::string> header_;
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

// A regular file of one byte or more, within the bound of the largest image a job writes, opened from the folder that
// listed it; nothing otherwise.
std::optional<platform::fs::OpenFile> open_image_file_at(const platform::fs::FolderHandle& dir, std::string_view name);

// The zoom digits after the last "_z" of a file name, up to the next '.'; empty when there are none.
std::string zoom_from_file_name(std::string_view file_name);

// Folder names the walk never enters.
bool is_reserved_output_name(std::string_view name);

// Calls `visit` with every regular file below the folder: the folder that lists it, its name there and its path
// relative to the output folder ('/'-separated). Sub-folders are opened from their parents, never through a link,
// and the folders of is_reserved_output_name are left out (all of them when the output folder has such a name).
using OutputFileVisit =
    std::function<void(const platform::fs::FolderHandle& dir, std::string_view name, const std::string& relative)>;
void walk_output_files(const OutputFolder& folder, const OutputFileVisit& visit);

}  // namespace garvik::core
