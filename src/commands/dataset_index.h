#pragma once
// Finding the image file of each manifest row. A row names its file in `filename`, relative to the dataset folder;
// rows that were found on disk or downloaded but carry no file name are looked up by a walk of the folder for image
// files whose names contain the row's panorama id. The walk runs at most once per index, only when such rows exist,
// stops as soon as every wanted id is found, and examines at most 250,000 image files. Nothing here reports an
// error: unreadable folders and entries are skipped, and an id without a file simply has none.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/dataset_manifest.h"

namespace garvik::commands {

inline constexpr std::uint64_t dataset_walk_image_limit = 250'000;

// Hashes texts and text views alike, so lookups by a view build no string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Panorama id -> image file found by the walk.
using DatasetImages = std::unordered_map<std::string, std::filesystem::path, TextHash, std::equal_to<>>;

struct DatasetImageIndex {
  std::filesystem::path folder;  // row file names are relative to it
  DatasetImages images;          // empty when no walk was needed
};

// Panorama ids still looked for. A file stem is searched once per distinct id length with a rolling hash, and
// only windows whose hash passes a bit filter of all added ids are looked up, so a walk for 200,000 ids costs
// about the same per file as a walk for one.
class WantedIds {
 public:
  WantedIds();
  void add(std::string_view id);  // an empty id is never wanted
  bool empty() const { return ids_.empty(); }
  std::size_t size() const { return ids_.size(); }
  // Removes and returns every wanted id that occurs in the text.
  std::vector<std::string> take_found_in(std::string_view text);

 private:
  static constexpr unsigned filter_bits_log2 = 22;
  static std::size_t bucket(std::uint64_t hash) { return (hash * 0x9e3779b97f4a7c15ULL) >> (64 - filter_bits_log2); }
  bool may_hold(std::uint64_t hash) const { return (filter_[bucket(hash) / 64] >> (bucket(hash) % 64)) & 1; }

  std::unordered_set<std::string, TextHash, std::equal_to<>> ids_;
  std::map<std::size_t, std::size_t> lengths_;  // id length -> ids of that length still wanted
  std::vector<std::uint64_t> filter_;           // a bit per hash bucket of every id ever added
};

DatasetImageIndex index_dataset_files(const DatasetManifest& manifest, const std::filesystem::path& folder);

// Depth first through `dir`, entries in the order the file system lists them. Symbolic links are neither entered
// nor matched. Every image file (jpg, jpeg, png or webp in any letter case) raises `images_seen`; each wanted id
// found in a file's stem maps to that file and leaves `wanted`, so the first match in walk order wins.
void walk_dataset_dir(const std::filesystem::path& folder, const std::filesystem::path& dir, WantedIds& wanted,
                      DatasetImages& images, std::uint64_t& images_seen);

// The folder joined with the trimmed file name (an absolute name stands for itself); without a name the file the
// walk found for the trimmed panorama id, whatever the row's status; otherwise the empty path.
std::filesystem::path resolve_dataset_image_path(const DatasetImageIndex& index, const DatasetManifest& manifest,
                                                 std::size_t row);

// The same path as text, written into `out`: the check made on every row builds no path object.
void resolve_dataset_image_text(const DatasetImageIndex& index, const DatasetManifest& manifest, std::size_t row,
                                std::string& out);

// A dataset ready to read: the checked manifest path, its rows, and the image index of its folder.
struct OpenDataset {
  std::filesystem::path manifest_path;
  DatasetManifest manifest;
  DatasetImageIndex index;  // index.folder is the dataset folder
};

// check_manifest_path, manifest_parent_dir, load_dataset_manifest and index_dataset_files in turn; the first error
// is the answer, unchanged.
std::expected<OpenDataset, Error> open_dataset(std::string_view manifest_path);

// Whether the path names a regular file, symbolic links followed (never true for the empty path).
bool names_regular_file(const char* path);

}  // namespace garvik::commands
