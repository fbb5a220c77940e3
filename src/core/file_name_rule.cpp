#include "core/file_name_rule.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/depth_map.h"
#include "core/naming.h"
#include "core/panorama_metadata.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace {

constexpr std::array<std::string_view, 5> stored_extensions = {"jpg", "jpeg", "png", "webp", "json"};

std::string json_quoted(std::string_view text) {
  std::string out;
  platform::json::append_quoted(out, platform::text::to_valid_utf8(text));
  return out;
}

std::vector<std::string_view> parts_of(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = name.find('/', start);
    parts.push_back(name.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Values of the shape real panoramas give: a Street View id's length, coordinates with the widest whole parts a
// name commonly gets, a two-digit month.
PanoramaMetadata sample_panorama() {
  PanoramaMetadata sample;
  sample.provider = "google";
  sample.panoid = "PANORAMA_ID_0123456789";
  sample.lat = -33.86785;
  sample.lon = 151.21429;
  sample.year = 2024;
  sample.month = 7;
  sample.heading = 270;
  return sample;
}

constexpr std::uint8_t sample_zoom = 3;

// The depth map files written beside an image of that name ("a/x.jpg" -> "a/x.depthmap.png", "a/x.depthmap.json").
std::vector<std::string> depth_map_names(std::string_view name) {
  const DepthMapFiles files = depth_map_files(std::filesystem::path(name), name);
  return {files.png.generic_string(), files.sidecar.generic_string()};
}

}  // namespace

std::optional<std::string> file_name_problem(std::string_view name) {
  // A controller reads a name from its request's path, where bytes that are not UTF-8 do not decode.
  if (!platform::text::is_valid_utf8(name)) return "must be UTF-8";
  if (name.empty()) return "is empty";
  if (name.size() > max_file_name_bytes) return fmt::format("is longer than {} bytes", max_file_name_bytes);
  if (name.starts_with('/')) return "must be relative";
  if (name.find('\\') != std::string_view::npos) return "must not hold a backslash";
  if (std::ranges::any_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return "must not hold control characters";
  }
  const auto parts = parts_of(name);
  for (const std::string_view part : parts) {
    if (part.empty() || part == "." || part == "..") return R"(must not hold empty, "." or ".." parts)";
    if (part.size() > max_file_name_part_bytes) {
      return fmt::format("has a part longer than {} bytes", max_file_name_part_bytes);
    }
  }
  // One spelling per file: a name its claim would spell otherwise leads to two claims for one file.
  if (std::ranges::any_of(parts, [](std::string_view p) { return p.find("..") != std::string_view::npos; })) {
    return R"(must not hold ".." inside a part)";
  }
  if (std::ranges::any_of(parts, [](std::string_view p) { return platform::text::trim(p).size() != p.size(); })) {
    return "must not begin or end a part with white space";
  }
  if (name.find_first_of("?*:\"<>|") != std::string_view::npos) return R"(must not hold any of ? * : " < > |)";
  if (const std::string normalized = normalize_relative_path(name); normalized != name) {
    return fmt::format("must be written as {}", json_quoted(normalized));
  }
  const std::string_view last = parts.back();
  const std::size_t dot = last.rfind('.');
  const std::string extension = dot != std::string_view::npos && dot > 0 ? lower_ascii(last.substr(dot + 1)) : "";
  if (std::ranges::find(stored_extensions, extension) == stored_extensions.end()) {
    return fmt::format("must end in .{}", fmt::join(stored_extensions, ", ."));
  }
  return std::nullopt;
}

std::string sample_file_name(std::string_view name_template) {
  return render_file_name(name_template, sample_panorama(), sample_zoom);
}

std::string sample_file_name(std::string_view name_template, std::string_view panoid, std::uint8_t zoom) {
  PanoramaMetadata sample = sample_panorama();
  sample.panoid = panoid;
  return render_file_name(name_template, sample, zoom);
}

std::expected<void, Error> check_template_names(std::string_view name_template) {
  const std::string sample = sample_file_name(name_template);
  auto problem = file_name_problem(sample);
  // The depth map's files are named after the image, a few bytes longer: a name with no room left for them would
  // have its panoramas fail whenever depth maps are saved.
  for (const std::string& beside : problem ? std::vector<std::string>{} : depth_map_names(sample)) {
    if (auto why = file_name_problem(beside)) {
      problem = fmt::format("leaves no room for the depth map files beside it: {} {}", json_quoted(beside), *why);
      break;
    }
  }
  if (!problem) return {};
  return std::unexpected(Error(fmt::format("naming template {} renders file names such as {}, but a file name {}",
                                           json_quoted(name_template), json_quoted(sample), *problem)));
}

}  // namespace garvik::core
