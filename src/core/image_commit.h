#pragma once
// commit_written_image: turns one encoded panorama into a verified file on disk and the item's manifest row.
// The bytes go to an exclusive hidden temporary file beside the target, are checked by check_image_integrity and
// renamed into place: over the target when the item may replace it (atomic: never deleted first), else only where
// nothing is, and a file that appeared meanwhile is kept and recorded as "exists". Then the depth map is handled.
// The single writer of a job calls it for one item at a time, on the blocking pool.

#include <cstdint>
#include <string_view>

#include "core/manifest_row.h"
#include "core/write_item.h"

namespace garvik::core {

// How the hidden file an image is written to before its rename ends; what a killed writer leaves behind.
inline constexpr std::string_view image_temp_ending = ".garvik-part";

struct CommitResult {
  ManifestRow row;
  std::uint64_t bytes_written = 0;  // the JPEG length after success, 0 after any failure
};

// Never fails as a whole: every failure is a "failed" row, and no temporary file outlives a failure.
CommitResult commit_written_image(WriteItem item);

}  // namespace garvik::core
