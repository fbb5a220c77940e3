/*
 * Instantiates the generic JSON code for MapillaryOptions; lookup, reading and writing all follow
 * the field table in the header, so a key is added or changed there and not here.
 */
#include "core/mapillary_options.h"

namespace garvik::core {

MapillaryOptions default_mapillary_options() { return MapillaryOptions{}; }

std::optional<std::size_t> mapillary_options_field_index(std::string_view key) {
  return json::field_index<MapillaryOptions>(key);
}

std::expected<MapillaryOptions, Error> read_mapillary_options_text(json::TextReader& reader) {
  return json::read_text<MapillaryOptions>(reader);
}

void write_mapillary_options_text(const MapillaryOptions& options, json::Writer& writer) {
  json::write(writer, options);
}

}  // namespace garvik::core
