#pragma once
// MapillaryOptions: the Mapillary part of a download job's configuration. Every key is optional and takes its
// value from default_mapillary_options(). The access token is read but never written by any writer, so a
// configuration written out and read back has an empty token; the token then comes from the user or from
// MAPILLARY_ACCESS_TOKEN.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/record.h"

namespace garvik::core {

namespace json = platform::json;

// [west, south, east, north] in degrees.
using Bbox = std::array<double, 4>;

struct MapillaryOptions {
  std::string access_token;
  std::string image_size = "2048";
  std::optional<Bbox> bbox;
  std::optional<std::string> metadata_dir;
  std::optional<std::string> metadata_file;
  std::string image_subdir = "mapillary";
  std::optional<json::Value> metadata;

  bool operator==(const MapillaryOptions&) const = default;
};

MapillaryOptions default_mapillary_options();

// Field number 0..6 of a key (exact match), or none for a key the readers ignore.
std::optional<std::size_t> mapillary_options_field_index(std::string_view key);

std::expected<MapillaryOptions, Error> read_mapillary_options_text(json::TextReader& reader);
// The same six keys in declared order: imageSize, bbox, metadataDir, metadataFile, imageSubdir, metadata.
void write_mapillary_options_text(const MapillaryOptions& options, json::Writer& writer);

}  // namespace garvik::core

template <>
struct garvik::platform::json::Record<garvik::core::MapillaryOptions> {
  using M = garvik::core::MapillaryOptions;
  static constexpr std::string_view name = "MapillaryOptions";
  static constexpr auto fields = std::tuple{
      defaulted("accessToken", &M::access_token, [] { return std::string(); }).never_written(),
      defaulted("imageSize", &M::image_size, [] { return garvik::core::default_mapillary_options().image_size; }),
      optional_defaulted("bbox", &M::bbox),
      optional_defaulted("metadataDir", &M::metadata_dir),
      optional_defaulted("metadataFile", &M::metadata_file),
      defaulted("imageSubdir", &M::image_subdir,
                [] { return garvik::core::default_mapillary_options().image_subdir; }),
      optional_defaulted("metadata", &M::metadata),
  };
};
