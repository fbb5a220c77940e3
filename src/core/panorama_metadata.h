#pragma once
// PanoramaMetadata: what one item's metadata yields. The Street View metadata request fills it for panoramas and
// the Mapillary source for images (the fields that only Mapillary sets are marked M). The row builders read an
// empty provider as "google" and an empty image type as "panorama".

#include <cstdint>
#include <optional>
#include <string>

namespace garvik::core {

struct PanoramaMetadata {
  std::optional<double> compass_angle;  // M
  std::string provider;                 // empty for Street View
  std::string captured_at;              // M
  std::string image_type;               // M
  std::string sequence_id;              // M
  std::string metadata_path;            // M
  std::optional<std::uint8_t> zoom;     // the zoom the metadata was read at; always set for Street View
  std::string panoid;
  std::optional<std::string> depth_map_payload;
  double lat = 0;
  double lon = 0;
  std::int32_t heading = 0;  // whole degrees, 0 to 360
  std::int32_t year = 2000;
  std::int32_t month = 0;
  std::uint32_t width = 0;   // whole panorama at `zoom`
  std::uint32_t height = 0;

  bool operator==(const PanoramaMetadata&) const = default;
};

}  // namespace garvik::core
