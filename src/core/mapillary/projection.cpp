/*
 * Finds an image's projection by climbing from its folder to the root, asking at each level a
 * manifest first and a Mapillary dataset second. The image path is made canonical once at the
 * start, and the searches compare their candidate paths with that form. A manifest yields the type
 * directly, while a dataset is searched by streaming input.json past a ProjectionLookup, which
 * carries the config, the paths and the answer between the record functions. An empty result from
 * one level means the climb goes on, and an error ends it at once.
 */
#include "core/mapillary/projection.h"

#include <cstdint>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/manifest_files.h"
#include "core/manifest_row.h"
#include "core/mapillary/metadata_file.h"
#include "core/mapillary/metadata_record.h"
#include "core/mapillary/sizes.h"
#include "platform/csv/csv.h"
#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/text/utf8.h"

namespace garvik::core::mapillary {

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

// A dataset's config.json is a job configuration; even one with a long inline id list stays far below this.
constexpr std::uint64_t max_config_bytes = 64ull << 20;

// Resolves symbolic links and ".." parts. The path must exist, so a missing image or output folder
// becomes an error here.
std::expected<fs::path, Error> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(Error(platform::fs::os_error_text(ec.value())));
  return resolved;
}

// With the error code overload a missing or unreachable file reads as false instead of throwing,
// so the climb just moves on.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The image type of the first row naming the image with a known type; rows with another type are passed over.
std::expected<std::optional<std::string>, Error> find_in_manifest(const fs::path& folder, const fs::path& image) {
  // No size cap: a manifest may list millions of images. Only regular files are read, so nothing can block.
  auto text = platform::fs::read_regular_file(folder / manifest_file_name, std::numeric_limits<std::uint64_t>::max(),
                                              "");
  if (!text) return std::unexpected(std::move(text.error()));
  platform::csv::Reader reader(*text, {.has_headers = true, .flexible = false, .trim = false});
  auto headers = reader.headers();
  if (!headers) return std::unexpected(std::move(headers.error()));
  platform::csv::Row record;
  while (true) {
    auto more = reader.next(record);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::nullopt;
    auto row = read_manifest_row(*headers, record);
    if (!row) return std::unexpected(std::move(row.error()));
    // A filename is relative to the manifest's own folder: "a/b/img.jpg" in job/ names
    // job/a/b/img.jpg. An absolute filename replaces the folder in the join.
    if (row->filename.empty() || !same_path_components(folder / row->filename, image)) continue;
    if (row->image_type == "panorama" || row->image_type == "perspective") return row->image_type;
  }
}

// The folder's config.json laid over the default configuration, key by key; none when the folder is not a
// Mapillary dataset.
std::expected<std::optional<JobConfig>, Error> read_dataset_config(const fs::path& folder) {
  auto text = platform::fs::read_regular_file(folder / "config.json", max_config_bytes,
                                              "Dataset config.json is too large.");
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = json::parse_value(*text);
  if (!value) return std::unexpected(std::move(value.error()));
  // For a value that is not an object, end() stands in for a missing key, so both cases leave
  // through the next check before the iterator is dereferenced.
  auto provider = value->is_object() ? value->find("provider") : value->end();
  if (provider == value->end() || *provider != "mapillary") return std::nullopt;
  // Only an object can name its provider, so what is left here is always an object to lay over the defaults.
  json::Value merged = json::to_value(default_job_config());
  // Replacement is by top-level key: a "mapillary" object in the file takes the place of the whole
  // default object and is not merged into it.
  for (const auto& [key, member] : value->items()) merged[key] = member;
  auto config = json::read<JobConfig>(merged);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::move(*config);
}

// Unlike the other searches this one has no empty answer: a dataset that holds no matching record
// is reported as an error.
std::expected<std::optional<std::string>, Error> find_in_dataset(const fs::path& folder, JobConfig config,
                                                                 const fs::path& image) {
  auto output_dir = canonical_path(folder / config.output_dir);
  if (!output_dir) return std::unexpected(std::move(output_dir.error()));
  // The config is moved only after its output_dir has been used above.
  ProjectionLookup lookup{std::nullopt, std::move(config), std::move(*output_dir), image};
  if (auto found = find_mapillary_metadata_record(folder / "input.json", lookup); !found) {
    return std::unexpected(std::move(found.error()));
  }
  if (!lookup.image_type) {
    return std::unexpected(
        Error(fmt::format("完整下载元信息中找不到此图片：{}", platform::text::to_valid_utf8(image.native()))));
  }
  return lookup.image_type;
}

}  // namespace

bool same_path_components(const fs::path& a, const fs::path& b) {
  // Skips the empty part left by a trailing separator and "." parts, except a leading ".", so
  // "./a" and "a" stay different.
  auto next = [](fs::path::const_iterator& it, const fs::path::const_iterator& end, bool first) {
    while (it != end && (it->empty() || (!first && *it == "."))) ++it;
  };
  auto ia = a.begin(), ib = b.begin();
  bool first = true;
  while (true) {
    next(ia, a.end(), first);
    next(ib, b.end(), first);
    first = false;
    // Both paths must run out together, or "/a/b" would equal "/a/b/c".
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->native() != ib->native()) return false;
    ++ia;
    ++ib;
  }
}

std::expected<void, Error> match_mapillary_record_to_image(std::string_view id, const json::Value& record,
                                                           ProjectionLookup& lookup) {
  // Once the answer is known, later records are no longer converted, though the reader still
  // passes them through here.
  if (lookup.image_type) return {};
  auto metadata = parse_mapillary_metadata(record, id);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  for (std::string_view label : size_labels) {
    // The size is part of the output path, and the path builder takes it from the config, so each
    // label is written there in turn. An image under 1024-2048x1024-q95 is thus found although the
    // config says 2048.
    lookup.config.mapillary.image_size = std::string(label);
    if (same_path_components(lookup.output_dir / mapillary_output_path(lookup.config, *metadata), lookup.image_path)) {
      lookup.image_type = metadata->image_type;
      return {};
    }
  }
  return {};
}

std::expected<void, Error> find_mapillary_metadata_record(const fs::path& input_json, ProjectionLookup& lookup) {
  return read_mapillary_metadata_file(input_json, [&](std::string id, json::Value record) {
    return match_mapillary_record_to_image(id, record, lookup);
  });
}

std::expected<std::optional<std::string>, Error> detect_image_projection(std::string_view image_path) {
  // System calls take paths that end at the first NUL, so the file looked up would differ from the
  // one named.
  if (image_path.find('\0') != std::string_view::npos) return std::unexpected(Error("Path contains a NUL character"));
  auto image = canonical_path(fs::path(image_path));
  if (!image) return std::unexpected(std::move(image.error()));

  for (fs::path folder = image->parent_path();; folder = folder.parent_path()) {
    if (is_regular(folder / manifest_file_name)) {
      auto found = find_in_manifest(folder, *image);
      // Stops on an error or a found type. A manifest that does not know the image falls through
      // to the dataset check of the same folder.
      if (!found || *found) return found;
    }
    if (is_regular(folder / "input.json") && is_regular(folder / "config.json")) {
      auto config = read_dataset_config(folder);
      if (!config) return std::unexpected(std::move(config.error()));
      if (*config) return find_in_dataset(folder, std::move(**config), *image);
    }
    // The root is its own parent. Testing this last lets the root folder be searched too before
    // the climb ends.
    if (folder == folder.parent_path()) return std::nullopt;
  }
}

}  // namespace garvik::core::mapillary
