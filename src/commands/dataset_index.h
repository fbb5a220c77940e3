#pragma once
// Finding the image file of each manifest row. A row names its file in `filename`, relative to the dataset folder;
// rows that were found on disk or downloaded but carry no file name are looked up by a walk of the folder for image
// files whose names contain the row's panorama id. The walk runs at most once per index, only when such rows exist,
// stops as soon as every wanted id is found, and examines at most 250,000 image files. Nothing here reports an
// error: unreadable folders and entries are skipped, and an id without a file simply has none.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "commands/dataset_manifest.h"

namespace garvik::commands {

inline constexpr std::uint64_t dataset_walk_image_limit = 250'000;

struct DatasetImageIndex {
  std::filesystem::path folder;                                  // row file names are relative to it
  std::unordered_map<std::string, std::filesystem::path> images;  // panorama id -> file found by the walk
};

DatasetImageIndex index_dataset_files(const DatasetManifest& manifest, const std::filesystem::path& folder);

// Depth first through `dir`, entries in the order the file system lists them. Symbolic links are neither entered
// nor matched. Every image file (jpg, jpeg, png or webp in any letter case) raises `images_seen`; each wanted id
// found in a file's stem maps to that file and leaves `wanted`, so the first match in walk order wins.
void walk_dataset_dir(const std::filesystem::path& folder, const std::filesystem::path& dir,
                      std::unordered_set<std::string>& wanted,
                      std::unordered_map<std::string, std::filesystem::path>& images, std::uint64_t& images_seen);

// The folder joined with the trimmed file name (an absolute name stands for itself); without a name the file the
// walk found for the trimmed panorama id, whatever the row's status; otherwise the empty path.
std::filesystem::path resolve_dataset_image_path(const DatasetImageIndex& index, const DatasetManifest& manifest,
                                                 std::size_t row);

// Whether the path names a regular file, symbolic links followed (never true for the empty path).
bool names_regular_file(const std::filesystem::path& path);

}  // namespace garvik::commands
