/*
 * Turns bounds text, polygon files and density words into checked values, with errors that name
 * the offending point. parse_bounds takes its points from read_polygon_file or from its own
 * splitting of the text, then applies the minimum count and closes the ring. read_polygon_file
 * chooses between two readers by the shape of the JSON, and both build their points through
 * checked_point. Seed files use read_polygon_file directly and so skip the count and the closing.
 */
#include "console/area_inputs.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/text/number.h"
#include "platform/text/utf8.h"

namespace garvik::console {

namespace {

namespace json = platform::json;
using platform::text::trim;

// The finite check is needed on top of parsing, because texts such as "inf" get through the
// decimal parser.
std::optional<double> finite_number(std::string_view text) {
  auto value = platform::text::parse_decimal_double(trim(text));
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return *value;
}

// Latitude is tested first, so a point lacking both is reported for its latitude. The index counts
// from 0.
std::expected<AreaPoint, Error> checked_point(std::optional<double> lat, std::optional<double> lng,
                                              std::size_t index) {
  if (!lat) return std::unexpected(Error(fmt::format("invalid latitude in bounds point {}", index)));
  if (!lng) return std::unexpected(Error(fmt::format("invalid longitude in bounds point {}", index)));
  return AreaPoint{*lat, *lng};
}

std::expected<std::vector<AreaPoint>, Error> points_from_objects(const json::Value& list) {
  std::vector<AreaPoint> points;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto point = checked_point(json::json_finite_number(json::json_member(list[i], "lat")),
                               json::json_finite_number(json::json_member(list[i], "lng")), i);
    if (!point) return std::unexpected(point.error());
    points.push_back(*point);
  }
  return points;
}

// GeoJSON positions are [longitude, latitude]; elements of the ring that are not positions are passed over.
std::expected<std::vector<AreaPoint>, Error> points_from_ring(const json::Value& ring) {
  std::vector<AreaPoint> points;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const json::Value& position = ring[i];
    if (!position.is_array() || position.size() < 2) continue;
    // Reads element 1 as latitude and element 0 as longitude: [10,50] becomes lat 50, lng 10.
    // Further elements such as an altitude are ignored, and i also counts the entries passed over.
    auto point = checked_point(json::json_finite_number(&position[1]), json::json_finite_number(&position[0]), i);
    if (!point) return std::unexpected(point.error());
    points.push_back(*point);
  }
  return points;
}

}  // namespace

std::expected<std::vector<AreaPoint>, Error> parse_bounds(const std::optional<std::string>& bounds,
                                                          const std::optional<std::string>& bounds_file) {
  std::vector<AreaPoint> points;
  if (bounds_file) {
    auto read = read_polygon_file(*bounds_file);
    if (!read) return std::unexpected(read.error());
    points = std::move(*read);
  } else if (!bounds) {
    return std::unexpected(Error(R"(area requires --bounds "lat,lng;lat,lng;..." or --bounds-file FILE)"));
  } else {
    std::size_t index = 0;
    // The index also advances over empty pieces, so in "1,2;;x,4" the bad point is number 2.
    // Allowing start to equal the size visits the text after the last semicolon; the next start is
    // then past the end and stops the loop.
    for (std::size_t start = 0; start <= bounds->size(); ++index) {
      std::size_t end = bounds->find(';', start);
      if (end == std::string::npos) end = bounds->size();
      const std::string_view piece = trim(std::string_view(*bounds).substr(start, end - start));
      start = end + 1;
      if (piece.empty()) continue;
      const std::size_t comma = piece.find(',');
      // Without a comma this reads the whole piece, so "x" is an invalid latitude while "1" gets
      // as far as the missing comma error.
      const auto lat = finite_number(piece.substr(0, comma));
      if (!lat) return std::unexpected(Error(fmt::format("invalid latitude in bounds point {}", index)));
      if (comma == std::string_view::npos) return std::unexpected(Error(fmt::format("invalid bounds point {}", index)));
      const std::string_view rest = piece.substr(comma + 1);
      // Cuts at a second comma, so "1,2,9" is read as 1,2.
      const auto lng = finite_number(rest.substr(0, rest.find(',')));
      if (!lng) return std::unexpected(Error(fmt::format("invalid longitude in bounds point {}", index)));
      points.push_back({*lat, *lng});
    }
  }
  // Must come before front() and back(), which need a non-empty vector. The count includes a
  // closing point already given: "1,2;3,4;1,2" passes with three.
  if (points.size() < 3) return std::unexpected(Error("area bounds require at least three points"));
  if (points.back() != points.front()) points.push_back(points.front());
  return points;
}

std::expected<std::vector<AreaPoint>, Error> read_polygon_file(const std::string& path) {
  auto text = platform::fs::read_text_file(path);
  if (!text) return std::unexpected(text.error());
  auto value = json::parse_value(*text);
  if (!value) return std::unexpected(Error(fmt::format("bounds file is not valid JSON: {}", value.error().message())));
  // list points into value. A boundsCoordinates that is missing, empty or not an array does not
  // fail here but falls through to coordinates.
  const json::Value* list = value->is_array() ? &*value : json::json_member(*value, "boundsCoordinates");
  if (list != nullptr && list->is_array() && !list->empty()) return points_from_objects(*list);
  const json::Value* rings = json::json_member(*value, "coordinates");
  // The emptiness test has to precede the access to the first ring. That ring may itself be empty,
  // which gives no points and no error.
  if (rings == nullptr || !rings->is_array() || rings->empty() || !(*rings)[0].is_array()) {
    return std::unexpected(Error("bounds file has no recognized polygon shape"));
  }
  return points_from_ring((*rings)[0]);
}

std::expected<double, Error> parse_density(std::string_view text) {
  // The error quotes the trimmed word, so " Medium " is reported as Medium.
  const std::string_view word = trim(text);
  if (word == "sparse") return 100.0;
  if (word == "medium") return 463.0;
  if (word == "dense") return 1000.0;
  return std::unexpected(Error(fmt::format("density must be sparse|medium|dense, got {}", word)));
}

}  // namespace garvik::console
