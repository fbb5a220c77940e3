#pragma once
// The area of `area tiles-plan` and `area start`: the polygon from --bounds or --bounds-file, the seed points of
// --seed-file and the crawl distance of --density. Pure functions apart from the file read; nothing is printed.
//
// A point whose coordinate is missing, not a number or not finite is refused rather than read as 0: a silent (0, 0)
// corner would turn a city-sized polygon into a continent-sized area job.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/area_request_records.h"
#include "platform/error/error.h"

namespace garvik::console {

using protocol::AreaPoint;

// The closed polygon (last point equal to the first) of at least three points. --bounds-file wins over --bounds.
std::expected<std::vector<AreaPoint>, Error> parse_bounds(const std::optional<std::string>& bounds,
                                                          const std::optional<std::string>& bounds_file);

// The points of a JSON file: an array of {lat, lng} objects, an object with such a `boundsCoordinates` array, or
// a GeoJSON polygon geometry (first ring, [lng, lat] positions). May be empty; never closed.
std::expected<std::vector<AreaPoint>, Error> read_polygon_file(const std::string& path);

// "sparse" 100, "medium" 463, "dense" 1000 metres (trimmed, case-sensitive).
std::expected<double, Error> parse_density(std::string_view text);

}  // namespace garvik::console
