#pragma once
// Depth maps of committed Street View panoramas: the metadata's base64 payload becomes "<stem>.depthmap.png", an
// 8-bit grey 512x256 image beside the panorama, and "<stem>.depthmap.json" records what happened. Runs inside the
// image commit, on the writer's thread, one item at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/depth_map_outcome.h"
#include "core/write_item.h"
#include "platform/error/error.h"
#include "platform/fs/folder_handle.h"

namespace garvik::core {

inline constexpr std::uint32_t depth_map_width = 512;
inline constexpr std::uint32_t depth_map_height = 256;
inline constexpr std::size_t depth_grid_bytes = std::size_t{depth_map_width} * depth_map_height;

// Where the two files of a panorama's depth map go. The stem is the target's file name without its last
// extension, or "panorama" when the target has no usable UTF-8 file name.
struct DepthMapFiles {
  std::filesystem::path png;
  std::filesystem::path sidecar;
  std::string relative_png;  // file_name with its last component replaced, '/' separated
};
DepthMapFiles depth_map_files(const std::filesystem::path& target, std::string_view file_name);

// Grey level of each depth value: 0 (no depth) is white; the others spread from 32 (nearest) to 222 (the grid's
// largest value); a grid whose largest value is 1 maps every non-zero value to 96.
std::vector<std::uint8_t> depth_gray_levels(std::span<const std::uint8_t> grid);

// Payload problems (none, not base64, too short) are outcomes "missing" or "error" with a sidecar recording them.
// Folder, PNG and sidecar failures of an otherwise usable payload come back as errors, which the commit turns
// into depth_map_error_outcome; the panorama itself is never touched.
// `folder` is the open folder holding the target: both files are written through it, never by path.
std::expected<DepthMapOutcome, Error> save_depth_map(const WriteItem& item, const platform::fs::FolderHandle& folder,
                                                     const std::filesystem::path& target, std::string_view file_name);

// The sidecar's pretty JSON text, keys in their fixed order.
std::string depth_map_sidecar_text(const WriteItem& item, std::string_view file_name, const DepthMapOutcome& outcome,
                                   std::int64_t generated_at_millis);
// Writes the sidecar (stamped with the current time) into the open folder holding the target.
std::expected<void, Error> write_depth_map_sidecar(const WriteItem& item, const platform::fs::FolderHandle& folder,
                                                   const std::filesystem::path& target, std::string_view file_name,
                                                   const DepthMapOutcome& outcome);

// Status "error" with the failure's outermost message, without its causes.
DepthMapOutcome depth_map_error_outcome(const Error& error);

}  // namespace garvik::core
