#include "core/image_commit.h"

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/depth_map.h"
#include "core/existing_outputs.h"
#include "core/image_integrity.h"
#include "core/manifest_rows.h"
#include "platform/fs/file.h"
#include "platform/fs/temp_file.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace fs = platform::fs;

namespace {

// A failure before the bytes are on disk: the row knows only the item's id.
CommitResult source_failure(const WriteItem& item, const Error& error) {
  return {build_source_failure_row(item.metadata.provider, item.panoid, "failed", item.zoom, error.message()), 0};
}

// A failure of written bytes: the row carries the metadata and the expected size, and no depth map, whatever the
// item asked for.
CommitResult written_failure(const WriteItem& item, std::string_view error) {
  return {build_written_row(item.metadata, item.zoom, item.file_name, error, item.width, item.height,
                            depth_map_disabled_outcome()),
          0};
}

// A file that appeared at the target after the item found none there (another process, another run into the
// folder) stays: the row says it exists, as it would had the item met it first.
CommitResult kept_existing(const WriteItem& item) {
  auto found = check_image_integrity(item.target_path, std::nullopt, std::nullopt);
  if (!found) {
    return written_failure(item, fmt::format("{} appeared while this panorama was downloaded and was kept: {}",
                                             item.file_name, found.error().message()));
  }
  DepthMapOutcome depth_map =
      item.save_depth_maps ? existing_depth_map(item.target_path, item.file_name) : depth_map_disabled_outcome();
  return {build_metadata_row(item.metadata, "exists", item.zoom, item.file_name, "", found->width, found->height,
                             depth_map),
          0};
}

std::string temp_base_name(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !platform::text::is_valid_utf8(name)) return "panorama.jpg";
  return name;
}

}  // namespace

CommitResult commit_written_image(WriteItem item, const CommitProbe& probe) {
  // The row names the whole path; a path the system would cut short must not be written under another name.
  if (auto nul = fs::refuse_nul_in_path(item.target_path.native()); !nul) return source_failure(item, nul.error());
  const std::filesystem::path folder = item.target_path.parent_path();
  if (!folder.empty()) {
    if (auto made = fs::create_directories(folder); !made) return source_failure(item, made.error());
  }

  // Exclusive, uniquely named: a second writer of the same target gets its own file, so no two writers can
  // interleave bytes into one file that then passes the header check.
  auto temp = fs::create_exclusive_temp(folder, temp_base_name(item.target_path), image_temp_ending);
  if (!temp) return source_failure(item, temp.error());
  const std::string_view bytes(reinterpret_cast<const char*>(item.jpeg_bytes.data()), item.jpeg_bytes.size());
  if (auto written = temp->write_and_close(bytes); !written) {
    temp->remove();
    return source_failure(item, written.error());
  }

  if (auto checked = check_image_integrity(temp->path(), item.width, item.height); !checked) {
    temp->remove();
    return written_failure(item, fmt::format("integrity check failed: {}", checked.error().message()));
  }

  // rename(2) replaces an existing file atomically: readers see the old image or the new one, and a failed rename
  // leaves the old one in place. A file the item may not replace is never touched, even one that appeared a moment
  // ago.
  // Where the file system can neither refuse a taken name by itself nor link, a look and a plain rename do: the
  // name's claim keeps every writer of ours away from it.
  if (item.replace_existing) {
    if (std::error_code ec; std::filesystem::rename(temp->path(), item.target_path, ec), ec) {
      temp->remove();
      return written_failure(item, fs::os_error_text(ec.value()));
    }
  } else if (const int error = fs::rename_if_free(temp->path(), item.target_path); error != 0) {
    temp->remove();
    if (error == EEXIST) return kept_existing(item);
    return written_failure(item, fs::os_error_text(error));
  }
  if (probe) probe(CommitPoint::placed, item.panoid);

  DepthMapOutcome depth_map = depth_map_disabled_outcome();
  if (item.save_depth_maps) {
    auto saved = save_depth_map(item, item.target_path, item.file_name);
    depth_map = saved ? std::move(*saved) : depth_map_error_outcome(saved.error());
  }
  return {
      build_metadata_row(item.metadata, "success", item.zoom, item.file_name, "", item.width, item.height, depth_map),
      item.jpeg_bytes.size()};
}

}  // namespace garvik::core
