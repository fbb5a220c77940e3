#pragma once
// commit_written_image: turns one encoded panorama into a verified file on disk and the item's manifest row.
// The bytes go to an exclusive hidden temporary file beside the target, are checked by check_image_integrity and
// renamed into place: over the target when the item may replace it (atomic: never deleted first), else only where
// nothing is, and a file that appeared meanwhile is kept and recorded as "exists". Then the depth map is handled.
// The single writer of a job calls it for one item at a time, on the blocking pool.

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/manifest_row.h"
#include "core/write_item.h"

namespace garvik::core {

class OutputFolder;

// How the hidden file an image is written to before its rename ends; what a killed writer leaves behind.
inline constexpr std::string_view image_temp_ending = ".garvik-part";

struct CommitResult {
  ManifestRow row;
  std::uint64_t bytes_written = 0;  // the JPEG length after success, 0 after any failure
};

// The steps of a commit between which a crash leaves a different folder behind: the image placed at its name,
// the commit done (depth map included), the row recorded.
enum class CommitPoint { placed, committed, recorded, merging };
// Called at each of those steps with the item's panorama id: a test seam that may hold or end the writer there.
// `merging` comes once, at the job's end, while the manifest is half written (no panorama id).
using CommitProbe = std::function<void(CommitPoint, std::string_view panoid)>;

// Never fails as a whole: every failure is a "failed" row, and no temporary file outlives a failure. The name must
// be the item's own (core/name_claims.h) when other writers of ours may place files in the folder.
// Everything is written through `folder`, the job's open output folder.
CommitResult commit_written_image(const OutputFolder& folder, WriteItem item, const CommitProbe& probe = {});

}  // namespace garvik::core
