/*
 * Feeds the settings and the ids, in a fixed order, through one running 64-bit hash and prints it
 * as hex. Any change to that order, to a separator or to a number's text changes the result, so
 * checkpoints stored under the old hash would no longer match.
 */
#include "core/input_hash.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace garvik::core {

namespace {

class Fnv1a {
 public:
  explicit Fnv1a(std::uint64_t basis) : state_(basis) {}
  void feed(std::string_view bytes) {
    for (unsigned char b : bytes) state_ = (state_ ^ b) * 0x100000001b3ULL;
  }
  void feed_byte(unsigned char b) { state_ = (state_ ^ b) * 0x100000001b3ULL; }
  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_;
};

std::string bbox_json(const std::optional<Bbox>& bbox) {
  if (!bbox) return "null";
  std::string out = "[";
  for (std::size_t i = 0; i < bbox->size(); ++i) {
    if (i > 0) out += ',';
    double v = (*bbox)[i];
    // JSON has no text for infinity or NaN, so such a side is written as null.
    out += std::isfinite(v) ? platform::json::format_double(v) : "null";
  }
  return out + "]";
}

}  // namespace

std::string input_hash(const JobConfig& config, const std::vector<std::string>& panoids) {
  // The size mode picks the starting state instead of being fed as a field, so "auto" and any
  // other mode start apart.
  Fnv1a hash(config.source_size_mode == "auto" ? 0xffa0f4af9f1e7a9aULL : 0xcbf29ce484222325ULL);
  bool mapillary = config.provider == "mapillary";
  if (mapillary) {
    hash.feed("mapillary");
    hash.feed(config.mapillary.image_size);
    hash.feed(bbox_json(config.mapillary.bbox));
  }
  // The closing zero byte keeps neighbours apart: "1" then "23" differs from "12" then "3".
  auto field = [&](std::string_view text) {
    hash.feed(text);
    hash.feed_byte(0);
  };
  field(std::to_string(config.zoom));
  field(config.resize_width ? std::to_string(*config.resize_width) : "");
  field(config.resize_height ? std::to_string(*config.resize_height) : "");
  field(std::to_string(config.jpeg_quality));
  field(config.naming_template);
  // With a Mapillary bounding box the box fed above identifies the input, so the id list is left
  // out. Otherwise order and repeats in the list count.
  if (!(mapillary && config.mapillary.bbox)) {
    for (const auto& id : panoids) {
      hash.feed(id);
      hash.feed_byte('\n');
    }
  }
  return fmt::format("garvik-fnv64-{:016x}", hash.value());
}

}  // namespace garvik::core
