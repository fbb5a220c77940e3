#pragma once
// WriteItem: one encoded panorama on its way from an item's pipeline through the job's write queue to the single
// writer, which hands it to the image commit. ItemOutcome: what the work of one item yields before that hand-over.
// Both are plain values that move from owner to owner; the JPEG bytes are moved, never copied.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/manifest_row.h"
#include "core/panorama_metadata.h"
#include "platform/error/error.h"

namespace garvik::core {

struct WriteItem {
  PanoramaMetadata metadata;  // its provider and values fill the row; its depth payload feeds the depth map
  std::string panoid;
  std::string file_name;              // relative to the output directory, as render_file_name produced it
  std::filesystem::path target_path;  // the output directory joined with file_name
  std::vector<std::uint8_t> jpeg_bytes;
  // The encoded image's size after any resize: what the commit's integrity check expects.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool save_depth_maps = false;
  std::uint8_t zoom = 0;  // the zoom the image was fetched at
  // Whether the commit may replace a file at the target: overwrite is on, or a file was there (and was no usable
  // image) when the item looked. Otherwise a file that appeared meanwhile is kept and the item recorded as present.
  bool replace_existing = false;
};

// Exactly one of: an item for the write queue, a finished row to record unchanged, or an error whose message the
// item's pipeline turns into a row.
using ItemOutcome = std::variant<WriteItem, ManifestRow, Error>;

}  // namespace garvik::core
