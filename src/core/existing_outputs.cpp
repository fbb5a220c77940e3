#include "core/existing_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "core/depth_map.h"
#include "core/holder_hashes.h"
#include "core/image_file.h"
#include "core/image_integrity.h"
#include "core/manifest_reader.h"
#include "core/manifest_rows.h"
#include "core/output_folder.h"
#include "core/naming.h"
#include "core/text_map.h"
#include "platform/csv/csv.h"
#include "platform/fs/file.h"
#include "platform/image/format.h"
#include "platform/text/regex.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

// The panoids a scan keeps: all, or the job's own, sorted views of its list.
class PanoidFilter {
 public:
  explicit PanoidFilter(const std::vector<std::string>* panoids) : every_(panoids == nullptr) {
    if (every_) return;
    ids_.assign(panoids->begin(), panoids->end());
    std::sort(ids_.begin(), ids_.end());
  }
  bool every() const { return every_; }
  bool contains(std::string_view panoid) const {
    return every_ || std::binary_search(ids_.begin(), ids_.end(), panoid);
  }

 private:
  bool every_;
  std::vector<std::string_view> ids_;
};

std::vector<text::Regex> name_patterns(std::string_view naming_template) {
  std::vector<text::Regex> patterns;
  std::size_t occurrences = 0;
  for (std::size_t at = naming_template.find("{panoid}"); at != std::string_view::npos;
       at = naming_template.find("{panoid}", at + 8)) {
    ++occurrences;
  }
  if (occurrences == 1) {
    std::string normalized = normalize_relative_path(naming_template);
    std::string lower = normalized;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!lower.ends_with(".jpg") && !lower.ends_with(".jpeg")) normalized += ".jpg";
    // Loose: any text within one folder stands for every other token.
    const std::string pattern = token_name_pattern(normalized, [](std::string_view token) -> std::string {
      return token == "{panoid}" ? "(?P<panoid>[A-Za-z0-9_-]+)" : "[^/]+?";
    });
    if (auto compiled = text::Regex::compile(pattern)) patterns.push_back(std::move(*compiled));
  }
  for (const char* fixed : {R"(^[^/]+_\d{4}-\d{2}_(?P<panoid>[A-Za-z0-9_-]+)_d[^/]+_z\d+\.(?i:jpg|jpeg)$)",
                            R"(^(?P<panoid>[A-Za-z0-9_-]+)_z\d+\.(?i:jpg|jpeg)$)",
                            R"(^(?P<panoid>[A-Za-z0-9_-]+)\.(?i:jpg|jpeg)$)"}) {
    patterns.push_back(*text::Regex::compile(fixed));
  }
  return patterns;
}

// The first bytes of an image file found in a listing, opened from the folder that listed it: a JPEG of ours, or not
// one.
bool is_image_at(const platform::fs::FolderHandle& dir, std::string_view name) {
  auto file = open_image_file_at(dir, name);
  return file && is_jpeg_file(file->fd());
}

// The place a manifest row names: every '\' read as '/'.
std::string row_place(std::string_view filename) {
  std::string name(filename);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// A row that says its panorama is present: a Google row that holds its file's name.
bool is_present_row(const ManifestRow& row) {
  return row.provider == "google" && !held_file_name(row.status, row.panoid, row.filename).empty();
}

// The manifest rows a scan takes: present rows of a panorama wanted.
std::optional<ManifestRow> scanned_row(const std::vector<std::string>& header, const platform::csv::Row& record,
                                       const PanoidFilter& wanted) {
  auto row = read_manifest_row(header, record);
  if (!row || !is_present_row(*row) || !wanted.contains(row->panoid)) return std::nullopt;
  return std::move(*row);
}

void add_manifest_rows(const OutputFolder& folder, const PanoidFilter& wanted, ExistingOutputs& found) {
  // One pass over the manifest, a slice at a time; false when it is not there or cannot be read to its end. The
  // stream read is handed to `kept` when asked for.
  const auto pass = [&](const std::function<void(ManifestReader&)>& read,
                        std::shared_ptr<FolderManifestStream>* kept = nullptr) {
    auto manifest = open_folder_manifest_stream(folder);
    if (!manifest || !*manifest) return false;
    std::shared_ptr<FolderManifestStream> stream = std::move(*manifest);
    ManifestReader reader([&](char* into, std::size_t size) { return stream->read(into, size); });
    read(reader);
    const bool whole = !stream->error();
    if (kept) *kept = std::move(stream);
    return whole;
  };
  using Visit = std::function<void(ManifestRow&&, const platform::csv::Row& record, std::string_view raw)>;
  const auto each_scanned = [&](const Visit& visit, std::shared_ptr<FolderManifestStream>* kept = nullptr,
                                std::vector<std::string>* header = nullptr) {
    return pass(
        [&](ManifestReader& reader) {
          if (header) *header = reader.header();
          platform::csv::Row record;
          std::string_view raw;
          while (reader.next(record, &raw)) {
            if (auto row = scanned_row(reader.header(), record, wanted)) visit(std::move(*row), record, raw);
          }
        },
        kept);
  };
  // The file a row names is that panorama's only while no newer row names it for another, the rule the job's name
  // claims follow: the preview then counts as present exactly what the job finds present. The holders of the names
  // the wanted rows give are gathered first, by hashes; the rows are then read once more.
  HolderHashes holders(wanted.every());
  const auto watch = [&](ManifestRow&& row, const platform::csv::Row&, std::string_view) {
    holders.watch(held_file_name(row.status, row.panoid, row.filename));
  };
  if (!wanted.every() && !each_scanned(watch)) return;
  const auto read_holders = [&](bool exact) {
    return pass([&](ManifestReader& reader) {
      read_manifest_holders(reader, [&](std::string name, std::string_view panoid) {
        exact ? holders.record_exact(name, panoid) : holders.record(name, panoid);
      });
    });
  };
  if (!read_holders(false) || (holders.needs_exact() && !read_holders(true))) return;
  // The rows are kept as their places in the file this pass reads, which stays open to read them again.
  std::shared_ptr<FolderManifestStream> kept;
  std::vector<std::string> header;
  (void)each_scanned(
      [&](ManifestRow&& row, const platform::csv::Row& record, std::string_view raw) {
        const std::string name = held_file_name(row.status, row.panoid, row.filename);
        if (holders.holder(name, row.panoid) == HolderHashes::Holder::another) return;
        // Reached from the folder's descriptor with no link on the way: a row naming a link, or a place above the
        // folder, names no image of this folder.
        auto image = open_present_image(folder, row_place(row.filename));
        if (!image || !is_jpeg_file(image->fd())) return;
        if (const auto place = ManifestRecordPlace::of(record, raw)) found.assign_manifest_row(row.panoid, *place);
      },
      &kept, &header);
  found.keep_manifest(std::move(kept), std::move(header));
}

// Matches one regular file of the walk against the patterns and keeps its row when it is a JPEG of a new id.
void add_image_file(const platform::fs::FolderHandle& dir, std::string_view name, const std::string& relative_raw,
                    const std::vector<text::Regex>& patterns, const PanoidFilter& wanted, ExistingOutputs& found) {
  std::string relative = text::to_valid_utf8(relative_raw);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  std::string file_name = text::to_valid_utf8(name);
  std::optional<std::string> id;
  for (const auto& pattern : patterns) {
    for (const std::string* subject : {&relative, &file_name}) {
      if (auto match = pattern.find(*subject)) {
        if (auto group = match->group("panoid")) id = std::string(*group);
      }
      if (id) break;
    }
    if (id) break;
  }
  if (!id || found.contains(*id) || !wanted.contains(*id)) return;
  if (!is_image_at(dir, name)) return;
  found.insert_found_image(*id, zoom_from_file_name(file_name), relative);
}

void add_image_files(const OutputFolder& folder, const std::vector<text::Regex>& patterns, const PanoidFilter& wanted,
                     ExistingOutputs& found) {
  walk_output_files(folder, [&](const platform::fs::FolderHandle& dir, std::string_view name, const std::string& relative) {
    add_image_file(dir, name, relative, patterns, wanted, found);
  });
}

}  // namespace

// The walk goes down from the folder's own descriptor, each sub-folder opened from its parent's and never through a
// link, so it holds only as many descriptors as it is deep.
void walk_output_files(const OutputFolder& folder, const OutputFileVisit& visit) {
  if (is_reserved_output_name(folder.path().filename().native())) return;
  struct Level {
    platform::fs::FolderHandle dir;
    std::string relative;  // "" for the output folder, else ending in '/'
    std::vector<std::string> subfolders;
    std::size_t next = 0;
  };
  auto root = folder.root().duplicate();
  if (!root) return;
  std::vector<Level> stack;
  auto enter = [&](platform::fs::FolderHandle dir, std::string relative) {
    Level level{std::move(dir), std::move(relative), {}, 0};
    platform::fs::for_each_folder_entry(level.dir, [&](const platform::fs::FolderEntry& entry) {
      if (is_reserved_output_name(entry.name)) return;
      if (entry.kind == platform::fs::FolderEntry::Kind::folder) {
        level.subfolders.emplace_back(entry.name);
      } else if (entry.kind == platform::fs::FolderEntry::Kind::regular) {
        visit(level.dir, entry.name, level.relative + std::string(entry.name));
      }
    });
    stack.push_back(std::move(level));
  };
  enter(std::move(*root), "");
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.subfolders.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = top.subfolders[top.next++];
    auto sub = top.dir.open_sub(name, false);
    if (!sub) continue;  // gone, or a link swapped in since the listing: not walked
    enter(std::move(*sub), top.relative + name + "/");
  }
}

std::optional<ManifestRow> ExistingOutputs::find(std::string_view panoid) const {
  auto place = index_.find(panoid);
  if (!place || place->empty()) return std::nullopt;
  if (place->front() == 'f') {
    const std::string_view rest = place->substr(1);
    const std::size_t slash = rest.find('/');
    ManifestRow row = build_status_row(std::string(panoid), "exists", 0, "");
    row.zoom = rest.substr(0, slash);
    row.filename = rest.substr(slash + 1);
    return row;
  }
  std::uint64_t packed = 0;
  if (!manifest_ || place->size() != 1 + sizeof packed) return std::nullopt;
  std::memcpy(&packed, place->data() + 1, sizeof packed);
  const auto record = read_manifest_record_at(
      [&](std::uint64_t offset, std::size_t size) { return manifest_->read_at(offset, size); },
      ManifestRecordPlace::from_packed(packed), header_);
  if (!record) return std::nullopt;
  auto row = read_manifest_row(header_, *record);
  if (!row || row->panoid != panoid || !is_present_row(*row)) return std::nullopt;
  return std::move(*row);
}

std::optional<ManifestRow> ExistingOutputs::take(std::string_view panoid) {
  if (!contains(panoid)) return std::nullopt;
  auto row = find(panoid);
  index_.erase(panoid);
  return row;
}

void ExistingOutputs::assign_manifest_row(std::string_view panoid, ManifestRecordPlace record) {
  const std::uint64_t packed = record.packed();
  char place[1 + sizeof packed] = {'m'};
  std::memcpy(place + 1, &packed, sizeof packed);
  index_.insert_or_assign(panoid, std::string_view(place, sizeof place));
}

void ExistingOutputs::insert_found_image(std::string_view panoid, std::string_view zoom, std::string_view relative) {
  if (contains(panoid)) return;
  std::string place = "f";
  place.append(zoom).append("/").append(relative);
  index_.insert_or_assign(panoid, place);
}

void ExistingOutputs::keep_manifest(std::shared_ptr<const FolderManifestStream> manifest,
                                    std::vector<std::string> header) {
  manifest_ = std::move(manifest);
  header_ = std::move(header);
}

bool is_reserved_output_name(std::string_view name) {
  return name == ".garvik" || name == ".garvik-worker-cache" || name == "mapillary";
}

std::optional<platform::fs::OpenFile> open_image_file_at(const platform::fs::FolderHandle& dir, std::string_view name) {
  auto file = platform::fs::open_regular_file_at(dir, name);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0 || st.st_size <= 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > max_image_file_bytes) return std::nullopt;
  return std::move(*file);
}

bool is_jpeg_file(int fd) {
  unsigned char head[3];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

std::string zoom_from_file_name(std::string_view file_name) {
  std::size_t marker = file_name.rfind("_z");
  if (marker == std::string_view::npos) return "";
  std::string_view rest = file_name.substr(marker + 2);
  rest = rest.substr(0, rest.find('.'));
  if (rest.empty()) return "";
  for (char c : rest) {
    if (c < '0' || c > '9') return "";
  }
  return std::string(rest);
}

std::optional<platform::fs::OpenFile> open_present_image(const OutputFolder& folder, const fs::path& relative) {
  auto opened = folder.open_file(relative, max_image_file_bytes, "");
  if (!opened || !*opened || (*opened)->size == 0) return std::nullopt;
  return std::move((*opened)->file);
}

DepthMapOutcome existing_depth_map(const OutputFolder& folder, std::string_view name) {
  const std::string relative = depth_map_files(fs::path(std::string(name)), name).relative_png;
  auto error = [&](std::string message) {
    return DepthMapOutcome{"error", relative, std::nullopt, std::nullopt, std::move(message)};
  };
  const std::string too_large = fmt::format("{} is larger than a depth map can be ({} B at most)",
                                            text::to_valid_utf8(folder.shown(relative).native()),
                                            max_depth_map_file_bytes);
  // A link, a FIFO, a socket, a device or a folder at the name is told with the place's text; only nothing at all
  // is a missing depth map.
  auto bytes = folder.read_file(relative, max_depth_map_file_bytes, too_large);
  if (!bytes) return error(bytes.error().message());
  if (!*bytes) {
    return {"missing", relative, std::nullopt, std::nullopt,
            "Depth map file is not present for this existing panorama."};
  }
  auto decoded = decode_image_bytes({reinterpret_cast<const std::uint8_t*>((*bytes)->data()), (*bytes)->size()},
                                    fs::path(relative), depth_map_decode_budget);
  if (!decoded) return error(decoded.error().message());
  return {"saved", relative, decoded->width(), decoded->height(), ""};
}

bool something_at(const OutputFolder& folder, const fs::path& relative) {
  auto place = folder.place_of(relative, false);
  if (!place) return !place.error().is(Error::Kind::not_found);
  struct stat st {};
  return ::fstatat(place->folder.fd(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

std::expected<std::optional<ManifestRow>, Error> check_existing_panorama(const JobConfig& config,
                                                                         const OutputFolder& folder,
                                                                         const PanoramaMetadata& metadata) {
  std::uint8_t zoom = metadata.zoom.value_or(config.zoom);
  std::string name = render_file_name(config.naming_template, metadata, zoom);
  if (config.overwrite) return std::nullopt;
  // One descriptor answers every question below: the image judged is the image whose row is given.
  auto image = open_present_image(folder, name);
  if (!image) return std::nullopt;
  auto integrity = check_image_integrity(image->fd(), std::nullopt, std::nullopt);
  if (!integrity) return std::nullopt;

  bool resized = config.resize_width && config.resize_height && *config.resize_width != 0 && *config.resize_height != 0;
  std::uint32_t expected_width = resized ? *config.resize_width : metadata.width;
  std::uint32_t expected_height = resized ? *config.resize_height : metadata.height;
  const bool same_size = integrity->width == expected_width && integrity->height == expected_height;
  if (config.source_size_mode == "auto" && !same_size) return std::nullopt;
  DepthMapOutcome depth = config.save_depth_maps ? existing_depth_map(folder, name) : depth_map_disabled_outcome();
  return build_metadata_row(metadata, "exists", zoom, name, "", integrity->width, integrity->height, depth);
}

ExistingOutputs scan_existing_outputs(const OutputFolder& folder, std::string_view naming_template,
                                      const std::vector<std::string>* panoids) {
  ExistingOutputs found;
  auto patterns = name_patterns(naming_template);
  const PanoidFilter wanted(panoids);
  add_manifest_rows(folder, wanted, found);
  add_image_files(folder, patterns, wanted, found);
  return found;
}

}  // namespace garvik::core
