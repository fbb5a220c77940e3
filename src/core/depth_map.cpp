#include "core/depth_map.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/fs/file.h"
#include "platform/image/png.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace fs = platform::fs;
namespace json = platform::json;

namespace {

std::string stem_of(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !platform::text::is_valid_utf8(name)) return "panorama";
  return target.stem().string();
}

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DepthMapOutcome payload_problem(std::string status, std::string error) {
  return {std::move(status), "", std::nullopt, std::nullopt, std::move(error)};
}

// Replaces any file at the name by rename, so a reader never sees half a PNG, and what lands is the PNG written or
// nothing.
std::expected<void, Error> replace_file(const fs::FolderHandle& folder, const std::filesystem::path& path,
                                        std::string_view bytes) {
  return fs::write_file_atomic_at(folder, path.filename().native(), bytes,
                                  {.temp_stem = path.filename().string(), .hidden_ending = ".garvik-part", .sync = false, .mode = std::nullopt});
}

}  // namespace

DepthMapFiles depth_map_files(const std::filesystem::path& target, std::string_view file_name) {
  const std::string stem = stem_of(target);
  const std::filesystem::path folder = target.parent_path();
  std::string relative(file_name.substr(0, file_name.rfind('/') + 1));  // npos + 1 == 0: no folder part
  relative += stem + ".depthmap.png";
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return {folder / (stem + ".depthmap.png"), folder / (stem + ".depthmap.json"), std::move(relative)};
}

std::vector<std::uint8_t> depth_gray_levels(std::span<const std::uint8_t> grid) {
  const std::uint32_t max = grid.empty() ? 0 : *std::max_element(grid.begin(), grid.end());
  std::vector<std::uint8_t> gray(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const std::uint32_t v = grid[i];
    if (v == 0) {
      gray[i] = 255;
    } else if (max >= 2) {
      gray[i] = static_cast<std::uint8_t>(32 + (v - 1) * 190 / (max - 1));
    } else {
      gray[i] = 96;
    }
  }
  return gray;
}

std::expected<DepthMapOutcome, Error> save_depth_map(const WriteItem& item, const fs::FolderHandle& folder,
                                                     const std::filesystem::path& target, std::string_view file_name) {
  // Payload problems are outcomes, not failures: the sidecar records them, and losing the sidecar loses nothing
  // the row does not also carry.
  auto recorded = [&](DepthMapOutcome outcome) {
    (void)write_depth_map_sidecar(item, folder, target, file_name, outcome);
    return outcome;
  };
  const auto& payload = item.metadata.depth_map_payload;
  if (!payload) return recorded(payload_problem("missing", "Street View metadata did not include a depth map."));
  const auto decoded = platform::text::decode_base64_lenient(*payload);
  if (!decoded) return recorded(payload_problem("error", "Depth map payload is not valid base64."));
  if (decoded->size() < depth_grid_bytes) {
    return recorded(payload_problem("error", fmt::format("Depth map payload is too short: {} bytes, expected at "
                                                         "least {}.",
                                                         decoded->size(), depth_grid_bytes)));
  }
  // Anything before the grid (a header) is not depth data.
  const auto grid = std::span(*decoded).last(depth_grid_bytes);
  const auto gray = depth_gray_levels(grid);

  const DepthMapFiles files = depth_map_files(target, file_name);
  auto png = platform::image::encode_png(gray, depth_map_width, depth_map_height, platform::image::PngPixels::gray8);
  if (!png) return std::unexpected(png.error());
  if (auto written = replace_file(folder, files.png, {reinterpret_cast<const char*>(png->data()), png->size()}); !written) {
    return std::unexpected(written.error());
  }
  DepthMapOutcome saved{"saved", files.relative_png, depth_map_width, depth_map_height, ""};
  if (auto sidecar = write_depth_map_sidecar(item, folder, target, file_name, saved); !sidecar) {
    return std::unexpected(sidecar.error());
  }
  return saved;
}

std::string depth_map_sidecar_text(const WriteItem& item, std::string_view file_name, const DepthMapOutcome& outcome,
                                   std::int64_t generated_at_millis) {
  json::Writer w(json::Layout::pretty);
  auto optional_size = [&](const std::optional<std::uint32_t>& value) {
    if (value) {
      w.unsigned_integer(*value);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("schemaVersion");
  w.unsigned_integer(1);
  w.key("status");
  w.string(outcome.status);
  w.key("panoid");
  w.string(item.metadata.panoid);
  w.key("imagePath");
  w.string(file_name);
  w.key("depthMapPath");
  w.string(outcome.path);
  w.key("depthMapWidth");
  optional_size(outcome.width);
  w.key("depthMapHeight");
  optional_size(outcome.height);
  w.key("generatedAtMillis");
  w.signed_integer(generated_at_millis);
  w.key("error");
  w.string(outcome.error);
  w.end_object();
  return w.take();
}

std::expected<void, Error> write_depth_map_sidecar(const WriteItem& item, const fs::FolderHandle& folder,
                                                   const std::filesystem::path& target, std::string_view file_name,
                                                   const DepthMapOutcome& outcome) {
  const DepthMapFiles files = depth_map_files(target, file_name);
  return fs::write_file_atomic_at(folder, files.sidecar.filename().native(),
                                  depth_map_sidecar_text(item, file_name, outcome, now_millis()));
}

DepthMapOutcome depth_map_error_outcome(const Error& error) { return payload_problem("error", error.message()); }

}  // namespace garvik::core
