/*
 * Finds the access token and checks a job's Mapillary settings without touching the network or
 * opening a file. validate_mapillary_options stops at the first failure, so the order of its
 * checks decides which message the user sees: token, size mode, image size, bounding box, depth
 * maps, then image folder.
 */
#include "core/mapillary_checks.h"

#include <cmath>

#include "platform/text/utf8.h"

namespace garvik::core {

namespace text = platform::text;

std::expected<std::string, Error> mapillary_access_token(const MapillaryOptions& options,
                                                         const platform::process::Environment& env) {
  std::string_view token = text::trim(options.access_token);
  if (!token.empty()) return std::string(token);
  auto from_env = env.get("MAPILLARY_ACCESS_TOKEN");
  // Unlike the typed token, this one is not trimmed, so a value of blanks counts as set. Bytes
  // that are not UTF-8 are treated as no token.
  if (from_env && !from_env->empty() && text::is_valid_utf8(*from_env)) return *from_env;
  return std::unexpected(Error("请输入 Mapillary Token，或设置 MAPILLARY_ACCESS_TOKEN"));
}

std::expected<void, Error> validate_mapillary_options(const JobConfig& config,
                                                      const platform::process::Environment& env) {
  const MapillaryOptions& options = config.mapillary;
  // Presence decides, not content: a metadata_dir holding an empty string counts as saved
  // metadata.
  bool saved_metadata = options.metadata_dir || options.metadata_file || options.metadata;
  auto fail = [](const char* message) { return std::unexpected(Error(message)); };
  if (options.bbox || !saved_metadata) {
    if (auto token = mapillary_access_token(options, env); !token) return std::unexpected(std::move(token.error()));
  }
  if (config.source_size_mode != "manual" && config.source_size_mode != "auto") {
    return fail("来源尺寸选择方式必须为 manual 或 auto");
  }
  const std::string& size = options.image_size;
  if (size != "256" && size != "1024" && size != "2048" && size != "original") {
    return fail("Mapillary 影像规格必须为 256、1024、2048 或 original");
  }
  if (options.bbox) {
    auto [west, south, east, north] = *options.bbox;
    bool finite = std::isfinite(west) && std::isfinite(south) && std::isfinite(east) && std::isfinite(north);
    // A box that crosses the 180 degree meridian, such as west 170 and east -170, fails west <
    // east. Equal edges fail too, while the limits themselves are allowed.
    if (!finite || !(south < north) || north > 85 || south < -85 || !(west < east) || west < -180 || east > 180) {
      return fail("bbox 必须满足 west < east、south < north，纬度范围为 -85 至 85");
    }
    // Any entry in input_paths conflicts with a box, even an empty string, but inline ids made
    // only of white space do not.
    if (!config.input_paths.empty() || !text::trim(config.inline_panoids).empty()) {
      return fail("请选择区域获取或影像 ID 输入中的一种方式");
    }
  }
  if (config.save_depth_maps) return fail("Mapillary 下载不支持 Google depth map 设置");
  if (options.image_subdir != "mapillary" && options.image_subdir != "images/mapillary") {
    return fail("Mapillary 图片目录必须为 mapillary 或 images/mapillary");
  }
  return {};
}

}  // namespace garvik::core
