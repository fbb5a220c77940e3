/*
 * Turns one Mapillary image record, held as free JSON, into PanoramaMetadata. Lookups go through
 * member and coordinate, which report a missing or mistyped value as null or none. The caller then
 * decides whether that fails the record, as for position and is_pano, or leaves a default, as for
 * time, sequence and heading. Capture times pass through civil_time and format_civil, the same
 * pair that serves rfc3339_millis.
 */
#include "core/mapillary/metadata_record.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace garvik::core::mapillary {

namespace json = platform::json;

namespace {

// The pointer refers into the record, so it is good only while the record lives unchanged. A JSON
// null member still gives a non-null pointer.
const json::Value* member(const json::Value& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// Index 0 is the longitude and index 1 the latitude, the GeoJSON order.
std::optional<double> coordinate(const json::Value* position, std::size_t index) {
  if (!position || !position->is_object()) return std::nullopt;
  auto it = position->find("coordinates");
  if (it == position->end() || !it->is_array() || it->size() <= index || !(*it)[index].is_number()) return std::nullopt;
  return (*it)[index].get<double>();
}

struct CivilTime {
  std::int64_t seconds;  // since the epoch, floored
  std::int64_t millis;   // 0..999
  int year, month, day, hour, minute, second;
};

// Civil date of a day count (Howard Hinnant's algorithm), valid over the whole 64-bit range used here.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts days from 0000-03-01 instead of 1970-01-01. Years then start in March and a leap day
  // falls at the end. Day 0 becomes 719468: era 4, day 135080 of it, year 369 of it, giving 1969
  // with mp 10, which is January, so the last line raises the year to 1970.
  z += 719468;
  // Division truncates toward zero; taking off 146096 first makes it floor for negatives, so -1
  // lands in era -1 and doe stays within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::uint64_t doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

// None when the date lies outside the years a calendar date can show (-9999..9999 is what RFC 3339 allows with
// four digits; beyond it the capture time counts as absent).
std::optional<CivilTime> civil_time(std::int64_t millis) {
  // The remainders of negative times are negative and are carried down. For -1 ms, rest becomes
  // 999 and seconds -1, then in_day 86399 and days -1: 1969-12-31T23:59:59.999.
  std::int64_t seconds = millis / 1000;
  std::int64_t rest = millis % 1000;
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t in_day = seconds % 86400;
  if (in_day < 0) {
    in_day += 86400;
    days -= 1;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  if (year < -262143 || year > 262142) return std::nullopt;
  return CivilTime{seconds, rest, static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                   static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60)};
}

std::string format_civil(const CivilTime& t) {
  // The sign stands outside the padding, so year -5 gives "-0005" and not "-005".
  std::string year = t.year < 0 ? fmt::format("-{:04}", -t.year) : fmt::format("{:04}", t.year);
  std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, t.month, t.day, t.hour, t.minute, t.second);
  if (t.millis != 0) out += fmt::format(".{:03}", t.millis);
  return out + "+00:00";
}

std::int32_t whole_degrees(double raw) {
  // fmod keeps the sign of its input, so -90 becomes 270. Rounding comes last, so 359.6 gives 360.
  double h = std::fmod(raw, 360.0);
  if (h < 0) h += 360.0;
  double rounded = std::round(h);
  // Written as a negated comparison so that NaN, which fmod also yields for an infinite input,
  // takes this branch and does not reach the undefined cast.
  if (!(rounded >= std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (rounded > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

}  // namespace

std::string rfc3339_millis(std::int64_t millis) {
  auto t = civil_time(millis);
  return t ? format_civil(*t) : std::string();
}

std::expected<PanoramaMetadata, Error> parse_mapillary_metadata(const json::Value& record, std::string_view image_id) {
  const json::Value* position = member(record, "computed_geometry");
  // The fallback covers an absent or null computed_geometry; one that is present but malformed
  // fails below.
  if (!position || position->is_null()) position = member(record, "geometry");
  if (!position) return std::unexpected(Error("Mapillary metadata 缺少坐标"));
  auto lon = coordinate(position, 0);
  if (!lon) return std::unexpected(Error("无效的经度"));
  auto lat = coordinate(position, 1);
  if (!lat) return std::unexpected(Error("无效的纬度"));
  if (!(std::fabs(*lon) <= 180) || !(std::fabs(*lat) <= 90)) return std::unexpected(Error("坐标超出有效范围"));

  std::optional<CivilTime> captured;
  if (const json::Value* at = member(record, "captured_at"); at && at->is_number_integer()) {
    if (at->is_number_unsigned()) {
      auto value = at->get<std::uint64_t>();
      // A larger value would turn negative in the cast, so it counts as no capture time.
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        captured = civil_time(static_cast<std::int64_t>(value));
      }
    } else {
      captured = civil_time(at->get<std::int64_t>());
    }
  }
  std::optional<double> raw_heading;
  // The first key holding a number wins; a null computed angle falls through to the plain one.
  for (const char* key : {"computed_compass_angle", "compass_angle"}) {
    if (const json::Value* angle = member(record, key); angle && angle->is_number()) {
      raw_heading = angle->get<double>();
      break;
    }
  }
  const json::Value* pano = member(record, "is_pano");
  if (!pano || !pano->is_boolean()) return std::unexpected(Error("Mapillary metadata 缺少 is_pano"));

  PanoramaMetadata metadata;
  metadata.provider = "mapillary";
  metadata.panoid = std::string(image_id);
  metadata.lat = *lat;
  metadata.lon = *lon;
  metadata.captured_at = captured ? format_civil(*captured) : "";
  metadata.image_type = pano->get<bool>() ? "panorama" : "perspective";
  const json::Value* sequence = member(record, "sequence");
  metadata.sequence_id = sequence && sequence->is_string() ? sequence->get<std::string>() : "";
  metadata.compass_angle = raw_heading;
  // A heading of 0 means either north or no angle; compass_angle tells the two apart.
  metadata.heading = raw_heading ? whole_degrees(*raw_heading) : 0;
  metadata.year = captured ? captured->year : 0;
  metadata.month = captured ? captured->month : 0;
  metadata.width = 0;
  metadata.height = 0;
  return metadata;
}

}  // namespace garvik::core::mapillary
