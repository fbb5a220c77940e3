#include "platform/fs/xdg.h"

#include <cstdint>
#include <string>

#include "platform/fs/file.h"

namespace garvik::platform::fs {

namespace {

// user-dirs.dirs is a handful of lines; anything larger is not that file.
constexpr std::uint64_t user_dirs_file_cap = 1 << 20;

std::string_view strip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The value as the shell would read it: a double-quoted text with backslash escapes, or a bare word.
std::string unquote(std::string_view value) {
  std::string out;
  if (value.empty() || value.front() != '"') {
    std::size_t end = value.find_first_of(" \t");
    return std::string(value.substr(0, end));
  }
  for (std::size_t i = 1; i < value.size(); ++i) {
    char c = value[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < value.size()) c = value[++i];
    out.push_back(c);
  }
  return out;
}

std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::optional<std::filesystem::path> home_dir(const process::Environment& environment) {
  auto home = environment.get("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

namespace {

// The variable when it holds an absolute path (the convention ignores relative ones), else the home folder plus
// the fallback.
std::optional<std::filesystem::path> base_dir(const process::Environment& environment, std::string_view variable,
                                              std::string_view fallback) {
  if (auto base = environment.get(variable); base && !base->empty() && base->front() == '/') {
    return std::filesystem::path(*base);
  }
  auto home = home_dir(environment);
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> config_dir(const process::Environment& environment) {
  return base_dir(environment, "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> data_dir(const process::Environment& environment) {
  return base_dir(environment, "XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> user_dir(const process::Environment& environment, std::string_view name) {
  auto config = config_dir(environment);
  if (!config) return std::nullopt;
  auto text = read_regular_file(*config / "user-dirs.dirs", user_dirs_file_cap, "user-dirs.dirs is too large");
  if (!text) return std::nullopt;

  const std::string key = "XDG_" + std::string(name) + "_DIR=";
  auto home = home_dir(environment);
  std::optional<std::string> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = strip_blanks(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(key)) continue;
    std::string value = unquote(line.substr(key.size()));
    constexpr std::string_view home_prefix = "$HOME";
    if (value.starts_with(home_prefix) && (value.size() == home_prefix.size() || value[home_prefix.size()] == '/')) {
      if (!home) continue;
      value = home->native() + value.substr(home_prefix.size());
    } else if (!value.starts_with('/')) {
      continue;  // the file format allows only these two forms
    }
    found = std::move(value);
  }
  if (!found) return std::nullopt;
  if (home && without_trailing_slashes(*found) == without_trailing_slashes(home->native())) return std::nullopt;
  return std::filesystem::path(*found);
}

}  // namespace garvik::platform::fs
