#include "core/existing_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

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
    static const text::Regex tokens = *text::Regex::compile(R"(\{[^}]+\})");
    std::string pattern = "^";
    std::size_t literal_start = 0;
    for (const auto& token : tokens.find_all(normalized)) {
      pattern += text::regex_escape(std::string_view(normalized).substr(literal_start, token.begin() - literal_start));
      pattern += token.text() == "{panoid}" ? "(?P<panoid>[A-Za-z0-9_-]+)" : "[^/]+?";
      literal_start = token.end();
    }
    pattern += text::regex_escape(std::string_view(normalized).substr(literal_start));
    pattern += "$";
    if (auto compiled = text::Regex::compile(pattern)) patterns.push_back(std::move(*compiled));
  }
  for (const char* fixed : {R"(^[^/]+_\d{4}-\d{2}_(?P<panoid>[A-Za-z0-9_-]+)_d[^/]+_z\d+\.(?i:jpg|jpeg)$)",
                            R"(^(?P<panoid>[A-Za-z0-9_-]+)_z\d+\.(?i:jpg|jpeg)$)",
                            R"(^(?P<panoid>[A-Za-z0-9_-]+)\.(?i:jpg|jpeg)$)"}) {
    patterns.push_back(*text::Regex::compile(fixed));
  }
  return patterns;
}

bool non_empty_regular_file(const fs::path& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The manifest rows a scan takes: Google rows of success or exists that name a file, of a panorama wanted.
std::optional<ManifestRow> scanned_row(const std::vector<std::string>& header, const platform::csv::Row& record,
                                       const PanoidFilter& wanted) {
  auto row = read_manifest_row(header, record);
  if (!row || row->provider != "google" || (row->status != "exists" && row->status != "success")) return std::nullopt;
  if (text::is_blank(row->panoid) || text::is_blank(row->filename)) return std::nullopt;
  if (!wanted.contains(row->panoid)) return std::nullopt;
  return std::move(*row);
}

void add_manifest_rows(const fs::path& output_dir, const fs::path& canonical_dir, const PanoidFilter& wanted,
                       ExistingOutputs& found) {
  auto folder = OutputFolder::open_existing(output_dir);
  if (!folder) return;
  // One pass over the manifest, a slice at a time; false when it is not there or cannot be read to its end.
  const auto pass = [&](const std::function<void(ManifestReader&)>& read) {
    auto manifest = open_folder_manifest_stream(**folder);
    if (!manifest || !*manifest) return false;
    FolderManifestStream& stream = **manifest;
    ManifestReader reader([&](char* into, std::size_t size) { return stream.read(into, size); });
    read(reader);
    return !stream.error();
  };
  const auto each_scanned = [&](const std::function<void(ManifestRow&&)>& visit) {
    return pass([&](ManifestReader& reader) {
      platform::csv::Row record;
      while (reader.next(record)) {
        if (auto row = scanned_row(reader.header(), record, wanted)) visit(std::move(*row));
      }
    });
  };
  // The file a row names is that panorama's only while no newer row names it for another, the rule the job's name
  // claims follow: the preview then counts as present exactly what the job finds present. The holders of the names
  // the wanted rows give are gathered first, by hashes; the rows are then read once more.
  HolderHashes holders(wanted.every());
  const auto watch = [&](ManifestRow&& row) { holders.watch(normalize_relative_path(row.filename)); };
  if (!wanted.every() && !each_scanned(watch)) return;
  const auto read_holders = [&](bool exact) {
    return pass([&](ManifestReader& reader) {
      read_manifest_holders(reader, [&](std::string name, std::string_view panoid) {
        exact ? holders.record_exact(name, panoid) : holders.record(name, panoid);
      });
    });
  };
  if (!read_holders(false) || (holders.needs_exact() && !read_holders(true))) return;
  (void)each_scanned([&](ManifestRow&& row) {
    if (holders.holder(normalize_relative_path(row.filename), row.panoid) == HolderHashes::Holder::another) return;
    auto file = resolve_inside(output_dir, canonical_dir, row.filename);
    if (!file || !non_empty_regular_file(*file, true) || !is_jpeg_file(*file)) return;
    found.insert_or_assign(row);
  });
}

void add_image_files(const fs::path& output_dir, const std::vector<text::Regex>& patterns, const PanoidFilter& wanted,
                     ExistingOutputs& found) {
  if (is_reserved_output_name(output_dir.filename().native())) return;
  std::vector<fs::path> pending{output_dir};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      if (is_reserved_output_name(path.filename().native())) continue;
      std::error_code type_ec;
      auto status = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(status)) {
        pending.push_back(path);
        continue;
      }
      if (!fs::is_regular_file(status)) continue;

      std::string relative = text::to_valid_utf8(path.lexically_relative(output_dir).native());
      for (char& c : relative) {
        if (c == '\\') c = '/';
      }
      std::string file_name = text::to_valid_utf8(path.filename().native());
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
      if (!id || found.contains(*id) || !wanted.contains(*id)) continue;
      if (!non_empty_regular_file(path, false) || !is_jpeg_file(path)) continue;
      ManifestRow row = build_status_row(*id, "exists", 0, "");
      row.zoom = zoom_from_file_name(file_name);
      row.filename = relative;
      found.insert(row);
    }
  }
}

}  // namespace

std::optional<ManifestRow> ExistingOutputs::find(std::string_view panoid) const {
  auto line = index_.find(panoid);
  if (!line) return std::nullopt;
  return read_written_manifest_line(*line);
}

std::optional<ManifestRow> ExistingOutputs::take(std::string_view panoid) {
  auto row = find(panoid);
  if (row) index_.erase(panoid);
  return row;
}

void ExistingOutputs::insert_or_assign(const ManifestRow& row) {
  std::string line;
  write_manifest_row(line, row);
  index_.insert_or_assign(row.panoid, line);
}

void ExistingOutputs::insert(const ManifestRow& row) {
  if (!contains(row.panoid)) insert_or_assign(row);
}

bool is_reserved_output_name(std::string_view name) {
  return name == ".garvik" || name == ".garvik-worker-cache" || name == "mapillary";
}

bool is_jpeg_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[3];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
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

DepthMapOutcome existing_depth_map(const fs::path& target, std::string_view name) {
  DepthMapFiles files = depth_map_files(target, name);
  std::error_code ec;
  if (!fs::exists(fs::status(files.png, ec)) || ec) {
    return {"missing", files.relative_png, std::nullopt, std::nullopt,
            "Depth map file is not present for this existing panorama."};
  }
  auto decoded = decode_image_file(files.png);
  if (!decoded) return {"error", files.relative_png, std::nullopt, std::nullopt, decoded.error().message()};
  return {"saved", files.relative_png, decoded->width(), decoded->height(), ""};
}

bool something_at(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

std::expected<std::optional<ManifestRow>, Error> check_existing_panorama(const JobConfig& config,
                                                                         const fs::path& output_dir,
                                                                         const PanoramaMetadata& metadata) {
  std::uint8_t zoom = metadata.zoom.value_or(config.zoom);
  std::string name = render_file_name(config.naming_template, metadata, zoom);
  fs::path target = output_dir / name;
  if (config.overwrite || !is_valid_output_inside(output_dir, name)) return std::nullopt;

  bool resized = config.resize_width && config.resize_height && *config.resize_width != 0 && *config.resize_height != 0;
  std::uint32_t expected_width = resized ? *config.resize_width : metadata.width;
  std::uint32_t expected_height = resized ? *config.resize_height : metadata.height;
  if (config.source_size_mode == "auto") {
    auto bytes = platform::fs::read_file(target);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto size = platform::image::read_image_size(
        {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    if (!size) return std::unexpected(std::move(size.error()));
    if (size->width != expected_width || size->height != expected_height) return std::nullopt;
  }
  auto integrity = check_image_integrity(target, std::nullopt, std::nullopt);
  if (!integrity) return std::unexpected(std::move(integrity.error()));

  DepthMapOutcome depth = config.save_depth_maps ? existing_depth_map(target, name) : depth_map_disabled_outcome();
  return build_metadata_row(metadata, "exists", zoom, name, "", integrity->width, integrity->height, depth);
}

ExistingOutputs scan_existing_outputs(const fs::path& output_dir, std::string_view naming_template,
                                      const std::vector<std::string>* panoids) {
  ExistingOutputs found;
  std::error_code ec;
  (void)fs::status(output_dir, ec);
  if (ec) return found;
  fs::path canonical_dir = fs::canonical(output_dir, ec);
  if (ec) return found;
  auto patterns = name_patterns(naming_template);
  const PanoidFilter wanted(panoids);
  add_manifest_rows(output_dir, canonical_dir, wanted, found);
  add_image_files(output_dir, patterns, wanted, found);
  return found;
}

}  // namespace garvik::core
