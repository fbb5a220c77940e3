/*
 * Opens a dataset and finds the image files of rows that name none, by searching for their ids in
 * the file names below the manifest's folder. The ids still wanted are collected first, and the
 * walk takes each out of the set at its first match, so it can stop as soon as the set is empty.
 * The resolve functions then read the finished index and do no file access of their own.
 */
#include "commands/dataset_index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string_view>

#include "platform/text/utf8.h"

namespace garvik::commands {

namespace fs = std::filesystem;
using platform::text::trim;

namespace {

// Expects the extension without its dot. Only ASCII letters are folded, so the result does not
// depend on the locale.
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

// The image count is shared by the whole recursion, so reaching the limit in one folder ends the
// walk in all of them.
bool walk_done(const WantedIds& wanted, std::uint64_t images_seen) {
  return wanted.empty() || images_seen >= dataset_walk_image_limit;
}

}  // namespace

namespace {

// Polynomial hash over bytes, rolled one byte at a time along a text.
constexpr std::uint64_t hash_base = 0x100000001b3ULL;

// Overflow is intended: unsigned arithmetic wraps, and the rolling step in take_found_in relies on
// the same wrapping. The cast gives bytes above 127 one value whether char is signed or not.
std::uint64_t text_hash(std::string_view text) {
  std::uint64_t hash = 0;
  for (char c : text) hash = hash * hash_base + static_cast<unsigned char>(c);
  return hash;
}

}  // namespace

WantedIds::WantedIds() : filter_((std::size_t{1} << filter_bits_log2) / 64, 0) {}

// Empty and repeated ids are dropped before the length is counted, so lengths_ holds the exact
// number of ids of each length.
void WantedIds::add(std::string_view id) {
  if (id.empty() || !ids_.emplace(id).second) return;
  ++lengths_[id.size()];
  const std::size_t bit = bucket(text_hash(id));
  // The filter packs 64 bits to a word: bucket 130 is bit 2 of word 2.
  filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

// Slides a window over the text once per id length. The filter rules out most lookups, and a hit
// is confirmed in the set, since different texts can share a bucket. Found ids leave the set, but
// their filter bits stay, which costs at most a needless lookup. Stopping at the first length
// longer than the text needs lengths_ in ascending order.
std::vector<std::string> WantedIds::take_found_in(std::string_view text) {
  std::vector<std::string> found;
  for (auto length = lengths_.begin(); length != lengths_.end() && length->first <= text.size();) {
    const std::size_t n = length->first;
    std::uint64_t top = 1;  // hash_base to the power n - 1: the weight of the byte leaving the window
    for (std::size_t i = 1; i < n; ++i) top *= hash_base;
    std::uint64_t hash = text_hash(text.substr(0, n));
    for (std::size_t at = 0; length->second > 0; ++at) {
      if (may_hold(hash)) {
        if (auto id = ids_.find(text.substr(at, n)); id != ids_.end()) {
          found.push_back(std::move(ids_.extract(id).value()));
          --length->second;
        }
      }
      if (at + n >= text.size()) break;
      // Rolls the window on by one byte. With n = 2 over "abc", the hash of "ab" loses a *
      // hash_base, is multiplied by hash_base and gains c, which is the hash of "bc".
      hash = (hash - static_cast<unsigned char>(text[at]) * top) * hash_base + static_cast<unsigned char>(text[at + n]);
    }
    // A length with no ids left is dropped, so later file names are not scanned for it.
    length = length->second == 0 ? lengths_.erase(length) : std::next(length);
  }
  return found;
}

// Goes from cheap to costly: the path and folder checks come before loading, and the folder is
// walked only for a manifest that loaded.
std::expected<OpenDataset, Error> open_dataset(std::string_view manifest_path) {
  auto path = check_manifest_path(manifest_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto folder = manifest_parent_dir(*path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto manifest = load_dataset_manifest(*path);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  DatasetImageIndex index = index_dataset_files(*manifest, *folder);
  return OpenDataset{std::move(*path), std::move(*manifest), std::move(index)};
}

// Follows symbolic links, unlike the walk, so a link to a regular file counts and a folder does
// not.
bool names_regular_file(const char* path) {
  struct stat st {};
  return *path != '\0' && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void walk_dataset_dir(const fs::path& folder, const fs::path& dir, WantedIds& wanted,
                      DatasetImages& images, std::uint64_t& images_seen) {
  if (walk_done(wanted, images_seen)) return;
  DirCloser stream{::opendir(dir.c_str())};
  // A folder that cannot be opened is passed over without an error, and its images are simply not
  // found.
  if (stream.dir == nullptr) return;
  while (!walk_done(wanted, images_seen)) {
    const dirent* entry = ::readdir(stream.dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = dir / name;
    // The entry's own type: a symbolic link counts as a link, whatever it points to.
    unsigned char type = entry->d_type;
    // Some file systems do not report the type here. Anything that is neither folder nor regular
    // file is then handled as a link, which the walk ignores.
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
    // Counts every image looked at, matching or not, so the limit bounds the work even when
    // nothing is found.
    ++images_seen;
    const std::string stem = file_name.stem().native();
    if (!platform::text::is_valid_utf8(stem)) continue;
    // One file name can hold several ids; each gets its own copy of the path.
    for (auto& id : wanted.take_found_in(stem)) images.emplace(std::move(id), path);
  }
}

DatasetImageIndex index_dataset_files(const DatasetManifest& manifest, const fs::path& folder) {
  DatasetImageIndex index{folder, {}};
  WantedIds wanted;
  for (std::size_t row = 0; row < manifest.size(); ++row) {
    const std::string_view status = manifest.cell(row, ManifestColumn::status);
    // Only these rows should have a file on disk, and those that name it need no search.
    if (status != "success" && status != "exists") continue;
    if (!trim(manifest.cell(row, ManifestColumn::filename)).empty()) continue;
    wanted.add(trim(manifest.cell(row, ManifestColumn::panoid)));
  }
  if (wanted.empty()) return index;
  std::uint64_t images_seen = 0;
  walk_dataset_dir(folder, folder, wanted, index.images, images_seen);
  return index;
}

// The file name wins over the index and is not checked for existence. An empty path means the row
// has no known image.
fs::path resolve_dataset_image_path(const DatasetImageIndex& index, const DatasetManifest& manifest, std::size_t row) {
  const std::string_view name = trim(manifest.cell(row, ManifestColumn::filename));
  if (!name.empty()) return index.folder / name;
  const auto found = index.images.find(trim(manifest.cell(row, ManifestColumn::panoid)));
  return found == index.images.end() ? fs::path() : found->second;
}

// Follows the same rules as resolve_dataset_image_path and has to be kept in step with it, but
// writes into the caller's string so that its storage can be reused from row to row.
void resolve_dataset_image_text(const DatasetImageIndex& index, const DatasetManifest& manifest, std::size_t row,
                                std::string& out) {
  out.clear();
  const std::string_view name = trim(manifest.cell(row, ManifestColumn::filename));
  if (name.empty()) {
    const auto found = index.images.find(trim(manifest.cell(row, ManifestColumn::panoid)));
    if (found != index.images.end()) out = found->second.native();
    return;
  }
  // As path joining does: an absolute name stands alone, and one separator goes between folder and name.
  const std::string& folder = index.folder.native();
  if (name.front() != '/' && !folder.empty()) {
    out = folder;
    // A folder that already ends in a separator, such as the root, gets no second one.
    if (out.back() != '/') out.push_back('/');
  }
  out.append(name);
}

}  // namespace garvik::commands
