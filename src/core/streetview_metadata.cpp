/*
 * Fetches and decodes the metadata answer for one panorama. fetch_panorama_metadata builds the
 * URL, sends it under the retry policy and hands a received body to read_photo_meta_answer, which
 * drops the prefix, parses the JSON, chooses a zoom and then reads the positions. The zoom must
 * come first because width and height are taken from that level's entry. Lookups go through
 * find_pointer, and a missing or mistyped required position becomes an empty result, so an answer
 * with a different layout ends as no_metadata.
 */
#include "core/streetview_metadata.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/json/reader.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace json = platform::json;

namespace {

constexpr std::string_view photo_meta_path = "/maps/photometa/v1";
constexpr std::string_view photo_meta_query = "?authuser=0&hl=en&gl=us&pb=";
// The id is put directly between this piece and the next with nothing added, so this one must end,
// and the next begin, exactly at the id's place.
constexpr std::string_view pb_before_id = "!1m4!1smaps_sv.tactile!11m2!2m1!1b1!2m2!1sen!2sus!3m3!1m2!1e2!2s";
constexpr std::string_view pb_after_id =
    "!4m57!1e1!1e2!1e3!1e4!1e5!1e6!1e8!1e12!2m1!1e1!4m1!1i48!5m1!1e1!5m1!1e2!6m1!1e1!6m1!1e2!9m36!1m3!1e2!2b1!3e2!1m3!"
    "1e2!2b0!3e3!1m3!1e3!2b1!3e2!1m3!1e3!2b0!3e3!1m3!1e8!2b0!3e3!1m3!1e1!2b0!3e3!1m3!1e4!2b0!3e3!1m3!1e10!2b1!3e2!1m3!"
    "1e10!2b0!3e3";

// This must stay above guard_length: read_photo_meta_answer looks at the byte after the guard
// having checked only this minimum.
constexpr std::size_t shortest_answer = 100;
constexpr std::size_t guard_length = 5;
// Metadata answers are a few hundred kilobytes with the depth map; anything near this is not an answer.
constexpr std::size_t max_answer_bytes = std::size_t{32} << 20;

// A usable side is an unsigned JSON integer from 1 to 4294967295. Values such as 512.0, -1, 0 and
// 4294967296 give none, rather than wrapping as in unsigned_at.
std::optional<std::uint32_t> level_side(const json::Value& element, std::string_view pointer) {
  const json::Value* value = find_pointer(element, pointer);
  if (!value || json::kind_of(*value) != json::Kind::unsigned_integer) return std::nullopt;
  const std::uint64_t side = value->get<std::uint64_t>();
  if (side == 0 || side > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(side);
}

// Integers and fractions are both accepted, so a heading may be written 90 or 200.4; a quoted
// number is not.
std::optional<double> number_at(const json::Value& document, std::string_view pointer) {
  const json::Value* value = find_pointer(document, pointer);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// A JSON unsigned integer, narrowed (wrapping) to 32 bits as the answer's sizes are read.
std::optional<std::uint32_t> unsigned_at(const json::Value& document, const std::string& pointer) {
  const json::Value* value = find_pointer(document, pointer);
  if (!value || json::kind_of(*value) != json::Kind::unsigned_integer) return std::nullopt;
  // The low 32 bits are kept, so 4294967297 reads as 1. In manual mode the size has not passed
  // level_side, so a 0 can come through here.
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

// A JSON integer within the signed 64-bit range, narrowed (wrapping) to 32 bits.
std::optional<std::int32_t> date_part_at(const json::Value& document, std::string_view pointer) {
  const json::Value* value = find_pointer(document, pointer);
  if (!value) return std::nullopt;
  switch (json::kind_of(*value)) {
    case json::Kind::negative_integer:
      return static_cast<std::int32_t>(value->get<std::int64_t>());
    case json::Kind::unsigned_integer: {
      const std::uint64_t n = value->get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      // For example 4294969315, which is 2^32 + 2019, reads as the year 2019.
      return static_cast<std::int32_t>(static_cast<std::int64_t>(n));
    }
    default:
      return std::nullopt;
  }
}

// The compass heading of the answer's raw angle: (180 - h) mod 360, rounded half away from zero, saturating.
std::int32_t heading_from(double raw) {
  // fmod keeps the sign of its first argument, hence the correction below. Raw 200.4 gives -20.4,
  // then 339.6, then 340. Rounding comes after the fold into one turn, so raw 180.2 gives 359.8
  // and ends as 360, not 0.
  double r = std::fmod(180.0 - raw, 360.0);
  if (r < 0) r += 360.0;
  r = std::round(r);
  // An infinite angle makes fmod return NaN. It must be caught here because both comparisons below
  // are false for NaN, and converting it to an integer is undefined.
  if (std::isnan(r)) return 0;
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace

// Walks down one token at a time; an empty pointer names the document itself. The result points
// into the document, so it is valid only while that lives unchanged.
const json::Value* find_pointer(const json::Value& document, std::string_view pointer) {
  const json::Value* current = &document;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    // Without a further slash find gives npos, and min cuts that to the remaining length, so the
    // last token takes the rest.
    const std::size_t end = std::min(pointer.find('/'), pointer.size());
    std::string token(pointer.substr(0, end));
    pointer.remove_prefix(end);
    if (current->is_array()) {
      // Indices are plain decimal without leading zeros, as JSON pointers spell them.
      if (token.empty() || (token.size() > 1 && token[0] == '0') ||
          !std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; })) {
        return nullptr;
      }
      std::size_t index = 0;
      auto [at, error] = std::from_chars(token.data(), token.data() + token.size(), index);
      // Digits too large for size_t are reported by from_chars and end as null, like an index past
      // the array's end.
      if (error != std::errc() || index >= current->size()) return nullptr;
      current = &(*current)[index];
    } else if (current->is_object()) {
      for (std::size_t at; (at = token.find("~1")) != std::string::npos;) token.replace(at, 2, "/");
      for (std::size_t at; (at = token.find("~0")) != std::string::npos;) token.replace(at, 2, "~");
      auto it = current->find(token);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else {
      return nullptr;
    }
  }
  return current;
}

std::string photo_meta_url(std::string_view panoid, const platform::process::Environment& environment) {
  // The template replaces the whole URL, path and query included, so one without {panoid} gives
  // the same URL for every panorama.
  if (auto url_template = url_template_setting(environment, "GARVIK_PHOTO_META_URL_TEMPLATE")) {
    return render_url_template(*url_template, {{"panoid", std::string(panoid)}});
  }
  return fmt::format("{}{}{}{}{}{}", default_photo_meta_base, photo_meta_path, photo_meta_query, pb_before_id, panoid,
                     pb_after_id);
}

std::optional<std::uint8_t> auto_source_zoom(const json::Value& document, const JobConfig& config) {
  // Manual mode returns without checking that the level exists; a zoom beyond the list fails later
  // in parse_photo_meta. Any other mode text is treated as auto.
  if (config.source_size_mode == "manual") return config.zoom;
  const json::Value* levels = find_pointer(document, "/1/0/2/3/0");
  if (!levels || !levels->is_array()) return std::nullopt;

  struct Level {
    std::uint32_t width, height;
    std::uint8_t zoom;
    // One factor is widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits.
    std::uint64_t pixels() const { return std::uint64_t{width} * height; }
  };
  std::vector<Level> found;
  // The position in the list is the zoom, so an unusable entry is skipped without renumbering
  // those after it. The limit of 256 keeps the index within the 8-bit zoom.
  for (std::size_t i = 0; i < levels->size() && i < 256; ++i) {
    const auto width = level_side((*levels)[i], "/0/1");
    const auto height = level_side((*levels)[i], "/0/0");
    if (width && height) found.push_back({*width, *height, static_cast<std::uint8_t>(i)});
  }
  if (found.empty()) return std::nullopt;
  // Ascending by pixels, then by zoom. Among equal sizes the covering search below therefore meets
  // the lower zoom first, while back() gives the higher one.
  std::ranges::sort(found, [](const Level& a, const Level& b) {
    return a.pixels() != b.pixels() ? a.pixels() < b.pixels() : a.zoom < b.zoom;
  });

  const auto& target_width = config.resize_width;
  const auto& target_height = config.resize_height;
  // A target with one side missing or 0 is ignored. For 1500 by 700 and levels of 1024x512,
  // 2048x1024 and 4096x2048, the second is the first to cover both sides, so zoom 1 is chosen.
  if (target_width && target_height && *target_width != 0 && *target_height != 0) {
    for (const Level& level : found) {
      if (level.width >= *target_width && level.height >= *target_height) return level.zoom;
    }
  }
  return found.back().zoom;
}

std::optional<PanoramaMetadata> parse_photo_meta(const json::Value& document, std::string_view panoid,
                                                 std::uint8_t zoom) {
  const auto lat = number_at(document, "/1/0/5/0/1/0/2");
  const auto lon = number_at(document, "/1/0/5/0/1/0/3");
  if (!lat || !lon) return std::nullopt;
  // A level lists its height at position 0 and its width at position 1.
  const auto width = unsigned_at(document, fmt::format("/1/0/2/3/0/{}/0/1", zoom));
  const auto height = unsigned_at(document, fmt::format("/1/0/2/3/0/{}/0/0", zoom));
  if (!width || !height) return std::nullopt;
  const auto raw_heading = number_at(document, "/1/0/5/0/1/2/0");
  if (!raw_heading) return std::nullopt;

  PanoramaMetadata metadata;
  metadata.lat = *lat;
  metadata.lon = *lon;
  metadata.width = *width;
  metadata.height = *height;
  metadata.heading = heading_from(*raw_heading);
  const auto year = date_part_at(document, "/1/0/6/7/0");
  const auto month = date_part_at(document, "/1/0/6/7/1");
  // Year and month are taken as a pair: a year without a usable month gives 2000 and 0. Neither is
  // checked for range.
  if (year && month) {
    metadata.year = *year;
    metadata.month = *month;
  } else {
    metadata.year = 2000;
    metadata.month = 0;
  }
  // The depth map is optional: without a string here the payload is left alone and the metadata
  // still counts as found.
  if (const json::Value* depth = find_pointer(document, "/1/0/5/0/5/3/2"); depth && depth->is_string()) {
    metadata.depth_map_payload = depth->get<std::string>();
  }
  metadata.panoid = std::string(panoid);
  metadata.zoom = zoom;
  return metadata;
}

MetadataOutcome read_photo_meta_answer(std::string_view text, std::string_view panoid, const JobConfig& config) {
  using Kind = MetadataOutcome::Kind;
  // The length check has to come first, because the next step indexes the text at guard_length.
  if (text.size() < shortest_answer) return MetadataOutcome::of(Kind::no_streetview);
  // The guard is never compared: only dropped, and only when doing so does not split a character.
  const bool starts_character = (static_cast<unsigned char>(text[guard_length]) & 0xC0) != 0x80;
  const std::string_view rest = starts_character ? text.substr(guard_length) : text;
  auto document = json::parse_value(rest);
  if (!document) return MetadataOutcome::of(Kind::no_metadata);
  const auto zoom = auto_source_zoom(*document, config);
  if (!zoom) return MetadataOutcome::of(Kind::no_metadata);
  auto metadata = parse_photo_meta(*document, panoid, *zoom);
  if (!metadata) return MetadataOutcome::of(Kind::no_metadata);
  return MetadataOutcome::found_with(std::move(*metadata));
}

MetadataOutcome fetch_panorama_metadata(std::string_view panoid, const platform::http::Client& client,
                                        const JobConfig& config, const platform::sync::CancelFlag& cancel,
                                        const FetchContext& context) {
  // context.environment is dereferenced unchecked and must not be null.
  const std::string url = photo_meta_url(panoid, *context.environment);
  MetadataOutcome decided;
  const RetryPolicy policy = streetview_retry_policy(config.metadata_retries, 500, context);
  const RetryOutcome outcome =
      get_with_retries(client, url, policy, max_answer_bytes, cancel, [&](platform::http::Response& response) {
        // The empty optional accepts the response, so a body that proves unusable is not requested
        // again; its verdict is kept in decided for the switch below.
        decided = read_photo_meta_answer(response.text(), panoid, config);
        return std::optional<std::string>();
      });
  switch (outcome.kind) {
    // decided holds a real verdict only in this case; in the others it still has its default
    // value.
    case RetryOutcome::Kind::accepted:
      return decided;
    case RetryOutcome::Kind::final_status:
      return MetadataOutcome::of(MetadataOutcome::Kind::no_streetview);
    case RetryOutcome::Kind::cancelled:
      return MetadataOutcome::cancelled_by_flag();
    case RetryOutcome::Kind::exhausted:
      break;
  }
  return MetadataOutcome::failed_with(fmt::format("metadata request failed: {}", outcome.error));
}

}  // namespace garvik::core
