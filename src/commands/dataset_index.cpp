#include "commands/dataset_index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string_view>

#include "platform/text/utf8.h"

namespace garvik::commands {

namespace fs = std::filesystem;
using platform::text::trim;

namespace {

bool is_image_extension(std::string_view extension) {
  if (extension.size() < 3 || extension.size() > 4) return false;
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "jpg" || lower == "jpeg" || lower == "png" || lower == "webp";
}

// Closes the folder stream on every way out of the walk.
struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir != nullptr) ::closedir(dir);
  }
};

bool walk_done(const std::unordered_set<std::string>& wanted, std::uint64_t images_seen) {
  return wanted.empty() || images_seen >= dataset_walk_image_limit;
}

}  // namespace

bool names_regular_file(const fs::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void walk_dataset_dir(const fs::path& folder, const fs::path& dir, std::unordered_set<std::string>& wanted,
                      std::unordered_map<std::string, fs::path>& images, std::uint64_t& images_seen) {
  if (walk_done(wanted, images_seen)) return;
  DirCloser stream{::opendir(dir.c_str())};
  if (stream.dir == nullptr) return;
  while (!walk_done(wanted, images_seen)) {
    const dirent* entry = ::readdir(stream.dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = dir / name;
    // The entry's own type: a symbolic link counts as a link, whatever it points to.
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (path != folder) walk_dataset_dir(folder, path, wanted, images, images_seen);
      continue;
    }
    if (type != DT_REG) continue;
    const fs::path file_name = path.filename();
    const std::string extension = file_name.extension().native();
    if (extension.size() < 2 || !platform::text::is_valid_utf8(extension)) continue;
    if (!is_image_extension(std::string_view(extension).substr(1))) continue;
    ++images_seen;
    const std::string stem = file_name.stem().native();
    if (!platform::text::is_valid_utf8(stem)) continue;
    for (auto it = wanted.begin(); it != wanted.end();) {
      if (stem.find(*it) != std::string::npos) {
        images.emplace(*it, path);
        it = wanted.erase(it);
      } else {
        ++it;
      }
    }
  }
}

DatasetImageIndex index_dataset_files(const DatasetManifest& manifest, const fs::path& folder) {
  DatasetImageIndex index{folder, {}};
  std::unordered_set<std::string> wanted;
  for (std::size_t row = 0; row < manifest.size(); ++row) {
    const std::string_view status = manifest.cell(row, ManifestColumn::status);
    if (status != "success" && status != "exists") continue;
    if (!trim(manifest.cell(row, ManifestColumn::filename)).empty()) continue;
    const std::string_view id = trim(manifest.cell(row, ManifestColumn::panoid));
    if (!id.empty()) wanted.emplace(id);
  }
  if (wanted.empty()) return index;
  std::uint64_t images_seen = 0;
  walk_dataset_dir(folder, folder, wanted, index.images, images_seen);
  return index;
}

fs::path resolve_dataset_image_path(const DatasetImageIndex& index, const DatasetManifest& manifest, std::size_t row) {
  const std::string_view name = trim(manifest.cell(row, ManifestColumn::filename));
  if (!name.empty()) return index.folder / name;
  const auto found = index.images.find(std::string(trim(manifest.cell(row, ManifestColumn::panoid))));
  return found == index.images.end() ? fs::path() : found->second;
}

}  // namespace garvik::commands
