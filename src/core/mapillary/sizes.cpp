/*
 * Decides which Mapillary thumbnail sizes can serve a job and builds the relative path an image is
 * saved under. A link in an image record counts only once parse_https_url accepts it, and both
 * has_usable_thumb_url and mapillary_size_url rest on that test. choose_mapillary_sizes returns
 * the one configured size in manual mode and otherwise weighs the usable links against the resize
 * target. That choice relies on size_labels running from smallest to largest. Failures come back
 * as error values whose text is meant for the user.
 */
#include "core/mapillary/sizes.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/mapillary/image_ids.h"
#include "core/naming.h"

namespace garvik::core::mapillary {

namespace json = platform::json;

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for a negative value, which a
  // plain char above 0x7F can be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_forbidden_host_char(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

std::string labels_text(const std::vector<std::string>& labels) {
  if (labels.empty()) return "无";
  std::string out;
  for (const auto& label : labels) out += (out.empty() ? "" : "、") + label;
  return out;
}

std::vector<std::string> usable_labels(const json::Value& record) {
  std::vector<std::string> out;
  for (auto label : size_labels) {
    if (has_usable_thumb_url(record, label)) out.emplace_back(label);
  }
  return out;
}

// A JSON integer in 1..4294967295.
std::optional<std::uint32_t> pixel_count(const json::Value& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are read as such, so one beyond the signed 64-bit range is rejected rather
  // than wrapped; the signed branch below turns away negatives.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v >= 1 && v <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  auto v = it->get<std::int64_t>();
  if (v >= 1 && v <= 0xFFFFFFFF) return static_cast<std::uint32_t>(v);
  return std::nullopt;
}

std::uint32_t clamp_u32(double value) {
  // Written as a negation so that NaN also gives 0. Converting a NaN or out-of-range double to an
  // integer would be undefined behaviour.
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(value);
}

std::string id_or_empty(const json::Value& record) {
  const json::Value id = record.is_object() && record.contains("id") ? record["id"] : json::Value();
  auto parsed = parse_mapillary_image_id(id);
  return parsed ? *parsed : std::string();
}

std::expected<std::string, Error> record_id(const json::Value& record) {
  return parse_mapillary_image_id(record.is_object() && record.contains("id") ? record["id"] : json::Value());
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains the token is
  // not expanded again. The token must not be empty, or the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::optional<std::string> parse_https_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL; tabs and line breaks inside are dropped.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  std::size_t colon = cleaned.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(cleaned[0]))) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < colon; ++i) {
    char c = cleaned[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (lower_ascii(std::string_view(cleaned).substr(0, colon)) != "https") return std::nullopt;
  std::size_t at = colon + 1;
  while (at < cleaned.size() && (cleaned[at] == '/' || cleaned[at] == '\\')) ++at;
  std::size_t authority_end = cleaned.find_first_of("/\\?#", at);
  if (authority_end == std::string::npos) authority_end = cleaned.size();
  std::string_view authority = std::string_view(cleaned).substr(at, authority_end - at);
  std::string userinfo;
  // The last @ ends the user information, so in "a@b@host" the host is "host" and "a@b@" is kept
  // as written.
  if (auto last_at = authority.rfind('@'); last_at != std::string_view::npos) {
    userinfo = std::string(authority.substr(0, last_at + 1));
    authority.remove_prefix(last_at + 1);
  }
  std::string_view host = authority, port;
  // A bracketed IPv6 address holds colons of its own, so the port is looked for only after the
  // closing bracket: "[::1]:8443" splits into "[::1]" and "8443".
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
    if (!port.empty()) port.remove_prefix(1);
  } else if (auto port_colon = host.rfind(':'); port_colon != std::string_view::npos) {
    port = host.substr(port_colon + 1);
    host = host.substr(0, port_colon);
  }
  if (host.empty()) return std::nullopt;
  // A bracketed host skips this test because brackets and colons are themselves in the forbidden
  // set.
  if (host.front() != '[' && std::ranges::any_of(host, is_forbidden_host_char)) return std::nullopt;
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // The digit test above and the length limit here run before std::stoul, which would otherwise
  // throw on such text. An empty port, as in "host:", is accepted and dropped from the result.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
  std::string rest;
  for (std::size_t i = authority_end; i < cleaned.size(); ++i) {
    char c = cleaned[i];
    // With no ? or # the search gives npos, which is greater than any index, so the whole rest
    // counts as path. Backslashes become slashes only there; in a query or fragment they stay.
    bool in_path = cleaned.find_first_of("?#", authority_end) > i;
    if (c == '\\' && in_path) rest.push_back('/');
    else if (c == ' ') rest += "%20";
    else rest.push_back(c);
  }
  if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
  std::string out = "https://" + userinfo + lower_ascii(host);
  if (!port.empty() && port != "443") out += ":" + std::string(port);
  return out + rest;
}

bool has_usable_thumb_url(const json::Value& record, std::string_view label) {
  if (!record.is_object()) return false;
  auto it = record.find(fmt::format("thumb_{}_url", label));
  return it != record.end() && it->is_string() && parse_https_url(it->get_ref<const std::string&>()).has_value();
}

std::expected<std::string, Error> mapillary_size_url(const json::Value& record, std::string_view label) {
  std::string key = fmt::format("thumb_{}_url", label);
  // The id is checked before the link, so a record with a bad id fails with the id's error even
  // when its link is usable.
  auto id = record_id(record);
  if (!id) return std::unexpected(std::move(id.error()));
  // The check has just shown that the key holds a string that parses, so neither the lookup nor
  // the dereference can come up empty.
  if (has_usable_thumb_url(record, label)) return *parse_https_url(record[key].get_ref<const std::string&>());
  return std::unexpected(Error(fmt::format("Mapillary metadata：影像 {} 缺少可用的 {}；可用规格：{}", *id, key,
                                           labels_text(usable_labels(record)))));
}

std::expected<SizePlan, Error> choose_mapillary_sizes(const json::Value& record, const JobConfig& config) {
  // Manual mode has no fallback: if the configured size has no usable link, the job gets an error,
  // not another size.
  if (config.source_size_mode == "manual") {
    auto url = mapillary_size_url(record, config.mapillary.image_size);
    if (!url) return std::unexpected(std::move(url.error()));
    return SizePlan{{config.mapillary.image_size}, std::nullopt};
  }
  std::vector<std::string> available;
  for (auto label : size_labels) {
    if (mapillary_size_url(record, label)) available.emplace_back(label);
  }
  // A bad id also leaves this list empty, because mapillary_size_url checks it for each label.
  // Asking for the id again tells that case from a record without links.
  if (available.empty()) {
    auto id = record_id(record);
    if (!id) return std::unexpected(std::move(id.error()));
    return std::unexpected(Error(fmt::format("Mapillary metadata：影像 {} 的已保存元信息没有可用规格链接", *id)));
  }
  // A missing or zero width or height means no resize target; the last usable label, the largest,
  // is then taken alone.
  bool target = config.resize_width && config.resize_height && *config.resize_width != 0 && *config.resize_height != 0;
  if (!target) return SizePlan{{available.back()}, std::nullopt};

  auto w = pixel_count(record, "width");
  if (!w) return std::unexpected(Error("自动选择 Mapillary 规格需要原始影像宽度"));
  auto h = pixel_count(record, "height");
  if (!h) return std::unexpected(Error("自动选择 Mapillary 规格需要原始影像高度"));
  const double target_w = *config.resize_width, target_h = *config.resize_height;
  double scale = std::min(target_w / *w, target_h / *h);
  if (std::isnan(scale)) scale = target_w / *w;
  // The image is fitted inside the target and not enlarged. A 4000 x 3000 original with a 1600 x
  // 1600 target gives min(0.4, 0.533) = 0.4, so 1600 x 1200 pixels are needed.
  scale = std::min(scale, 1.0);
  // A very long, thin image can round to 0 on its short side; at least one pixel is asked for.
  const std::uint32_t need_w = std::max<std::uint32_t>(clamp_u32(std::round(scale * *w)), 1);
  const std::uint32_t need_h = std::max<std::uint32_t>(clamp_u32(std::round(scale * *h)), 1);
  for (std::size_t i = 0; i < available.size(); ++i) {
    const std::string& label = available[i];
    // A numeric label is taken as the thumbnail's width, capped at the original's width. For the
    // 4000 x 3000 example, 1024 is too narrow, while 2048 gives 2048 x 1536 and covers 1600 x
    // 1200.
    std::uint32_t edge = label == "original" ? *w : std::min<std::uint32_t>(*w, std::stoul(label));
    std::uint32_t edge_h = clamp_u32(std::ceil(static_cast<double>(edge) * *h / *w));
    if (edge >= need_w && edge_h >= need_h) {
      // The plan starts at the smallest size that is large enough and keeps the larger ones after
      // it, here 2048 and then original if both have links.
      return SizePlan{{available.begin() + static_cast<std::ptrdiff_t>(i), available.end()},
                      std::pair{need_w, need_h}};
    }
  }
  return std::unexpected(Error(fmt::format("Mapillary metadata：影像 {} 没有满足 {} × {} 输出尺寸的规格链接；可用规格：{}",
                                           id_or_empty(record), need_w, need_h, labels_text(available))));
}

std::string mapillary_output_path(const JobConfig& config, const PanoramaMetadata& metadata) {
  std::string name_template = config.naming_template;
  // These two placeholders are filled in before render_file_name sees the template.
  replace_all(name_template, "{provider}", "mapillary");
  replace_all(name_template, "{source_id}", metadata.panoid);
  std::string name = render_file_name(name_template, metadata, 0);
  // Size, resize target and quality are part of the folder, so images made with different settings
  // do not overwrite each other. An unset side is written as 0, for example
  // "mapillary/2048-0x0-q90/name".
  return fmt::format("{}/{}-{}x{}-q{}/{}", config.mapillary.image_subdir, config.mapillary.image_size,
                     config.resize_width.value_or(0), config.resize_height.value_or(0), config.jpeg_quality, name);
}

}  // namespace garvik::core::mapillary
