/*
 * Turns a naming template and one panorama's metadata into a relative image path, and builds the
 * regex that recognises such paths before metadata is read. Rendering and pattern building start
 * alike: a blank template falls back to the default, and a missing JPEG ending is added before the
 * path is split, cleaned and rejoined. The two must change together, as must the token table and
 * the value list that rendering walks by index.
 */
#include "core/naming.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/job_config.h"
#include "platform/fs/file.h"
#include "platform/text/regex.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace {

// The order is shared with `values` in render_file_name, which pairs the two by index: a name
// added here needs its value at the same position there.
constexpr std::array<std::string_view, 9> known_names = {"provider", "source_id", "panoid", "lat",    "lon",
                                                         "year",     "month",     "heading", "zoom"};

// `from` must not be empty, or find would keep matching and the loop would not end. The search
// goes on after the inserted text, so a value that holds `from` itself is not replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

bool ends_with_jpeg(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.ends_with(".jpg") || lower.ends_with(".jpeg");
}

// The tokens of a template: "{" and "}" with at least one other character between them.
const platform::text::Regex& template_tokens_pattern() {
  static const platform::text::Regex tokens = *platform::text::Regex::compile(R"(\{[^}]+\})");
  return tokens;
}

}  // namespace

std::string token_name_pattern(std::string_view name, const std::function<std::string(std::string_view token)>& form) {
  std::string pattern = "^";
  std::size_t literal_start = 0;
  for (const auto& token : template_tokens_pattern().find_all(name)) {
    // The text since the previous token, escaped so that a dot matches only a dot. In
    // "{year}/{panoid}.jpg" that is "", then "/"; ".jpg" is left for after the loop.
    pattern += platform::text::regex_escape(name.substr(literal_start, token.begin() - literal_start));
    pattern += form(token.text());
    literal_start = token.end();
  }
  pattern += platform::text::regex_escape(name.substr(literal_start));
  pattern += "$";
  return pattern;
}

std::optional<platform::text::Regex> rendered_name_pattern(std::string_view name_template, const KnownNameParts& known) {
  // Rendered as render_file_name renders: the ending added first, the whole name normalised after.
  std::string text(platform::text::is_blank(name_template) ? default_naming_template : name_template);
  if (!ends_with_jpeg(text)) text += ".jpg";
  const std::string name = normalize_relative_path(text);
  bool has_id = false;
  const std::string pattern = token_name_pattern(name, [&](std::string_view token) -> std::string {
    if (token == "{panoid}" || token == "{source_id}") {
      // Both are the panorama's id: its first place captures it, every later one is the same text.
      return std::exchange(has_id, true) ? "(?P=panoid)" : "(?P<panoid>[A-Za-z0-9_-]+)";
    }
    if (token == "{provider}") return platform::text::regex_escape(known.provider.empty() ? "google" : known.provider);
    // Mirrors the renderer's "{:.8f}": a minus sign if there is one, and exactly eight decimals.
    if (token == "{lat}" || token == "{lon}") return R"(-?[0-9]+\.[0-9]{8})";
    if (token == "{year}" || token == "{month}" || token == "{heading}") return "-?[0-9]+";
    if (token == "{zoom}") return known.zoom ? std::to_string(*known.zoom) : std::string("[0-9]+");
    return platform::text::regex_escape(token);
  });
  // The lambda sets has_id while the pattern is being built, so it can be judged only here.
  if (!has_id) return std::nullopt;
  auto compiled = platform::text::Regex::compile(pattern);
  if (!compiled) return std::nullopt;
  return std::move(*compiled);
}

std::expected<void, Error> check_naming_template(std::string_view name_template) {
  return platform::fs::refuse_nul_in_path(name_template);
}

std::string render_file_name(std::string_view name_template, const PanoramaMetadata& m, std::uint8_t zoom) {
  std::string text(platform::text::is_blank(name_template) ? default_naming_template : name_template);
  const std::string values[] = {
      m.provider.empty() ? "google" : m.provider,
      m.panoid,
      m.panoid,
      fmt::format("{:.8f}", m.lat),
      fmt::format("{:.8f}", m.lon),
      std::to_string(m.year),
      fmt::format("{:02}", m.month),
      std::to_string(m.heading),
      std::to_string(zoom),
  };
  for (std::size_t i = 0; i < known_names.size(); ++i) {
    replace_all(text, fmt::format("{{{}}}", known_names[i]), values[i]);
  }
  if (!ends_with_jpeg(text)) text += ".jpg";
  return normalize_relative_path(text);
}

std::vector<std::string> template_tokens(std::string_view name_template) {
  std::vector<std::string> unknown;
  std::size_t at = 0;
  while ((at = name_template.find('{', at)) != std::string_view::npos) {
    std::size_t close = name_template.find('}', at + 1);
    if (close == std::string_view::npos) break;
    // The name runs to the first "}", so a second "{" is part of it: "{{lat}" yields "{lat", which
    // is unknown.
    std::string_view name = name_template.substr(at + 1, close - at - 1);
    if (!name.empty()) {
      bool known = false;
      for (auto k : known_names) known = known || k == name;
      if (!known) unknown.emplace_back(name);
      at = close + 1;
    } else {
      at = close + 1;  // "{}" names nothing
    }
  }
  return unknown;
}

// Expects one component already split at the slashes, which it does not look for. None comes back
// only for text that is empty once trimmed: ".." turns into "_" rather than vanishing, so "..."
// gives "_.".
std::optional<std::string> sanitize_path_component(std::string_view component) {
  std::string text(platform::text::trim(component));
  for (char& c : text) {
    if (std::string_view("?*:\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  while (text.find("..") != std::string::npos) replace_all(text, "..", "_");
  if (text.empty()) return std::nullopt;
  return text;
}

std::string normalize_relative_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  std::string text(path);
  // Done before the split, so that a backslash separates components just as a slash does.
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // `<=` lets start reach the size, as with an empty text or a trailing slash; that last piece is
  // empty and is dropped.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    // "." names the folder it stands in: "./a.jpg" and "a.jpg" are one file and must be one name.
    if (auto component = sanitize_path_component(std::string_view(text).substr(start, end - start));
        component && *component != ".") {
      if (!out.empty()) out += '/';
      out += *component;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace garvik::core
