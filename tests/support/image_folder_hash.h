#pragma once
// A fingerprint of the JPEG images in a folder, for holding what a build writes to what a known-good build wrote.

#include <cstdint>
#include <filesystem>

namespace garvik::testing {

// FNV-1a over each ".jpg" file's name and bytes, in name order: equal images give equal hashes whatever order
// they were written in. Files that cannot be read count as empty.
std::uint64_t jpeg_folder_hash(const std::filesystem::path& folder);

}  // namespace garvik::testing
