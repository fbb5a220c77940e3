/*
 * Works out per-user folders and the path of the command-line configuration file from the
 * environment passed in, creating nothing on disk. config_dir, data_dir and cache_dir share
 * base_dir, which falls back on HOME alone. user_dir builds on config_dir: it reads user-dirs.dirs
 * there and expands the matching entry. cli_config_path goes its own way, with an override
 * variable first and the user database as a last source for the home folder.
 */
#include "platform/fs/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs/file.h"
#include "platform/text/utf8.h"

namespace garvik::platform::fs {

namespace {

// user-dirs.dirs is a handful of lines; anything larger is not that file.
constexpr std::uint64_t user_dirs_file_cap = 1 << 20;

// The carriage return is dropped at the end only, for files with CRLF line ends, as the caller
// splits at the newline.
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
    // Stepping past the backslash takes the next character as it is, so an escaped quote does not
    // end the value: "a\"b" in quotes gives a"b. A backslash that ends the text is kept.
    if (c == '\\' && i + 1 < value.size()) c = value[++i];
    out.push_back(c);
  }
  return out;
}

// A lone "/" is kept, so the root folder never turns into an empty text.
std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// A variable whose value is not valid UTF-8 counts as unset, as with every other setting read from the
// environment: such bytes would otherwise become a path nobody asked for.
std::optional<std::string> text_variable(const process::Environment& environment, std::string_view name) {
  auto value = environment.get(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// HOME when set, valid text and not empty, else the current user's entry in the user database.
std::optional<std::filesystem::path> home_or_user_database(const process::Environment& environment) {
  if (auto home = text_variable(environment, "HOME"); home && !home->empty()) return std::filesystem::path(*home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A failed lookup gives a nonzero result, while an unknown user gives zero with found left null;
  // both mean no home here.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  // pw_dir points into buffer, which ends with this function, so the path must take its own copy.
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

// Asks the environment only, with no look in the user database: without HOME, base_dir has no
// fallback to offer.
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
  // With HOME=/home/u, a value of "conf" is passed over and the result is /home/u/.config for the
  // configuration folder.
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

std::optional<std::filesystem::path> cache_dir(const process::Environment& environment) {
  return base_dir(environment, "XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> user_dir(const process::Environment& environment, std::string_view name) {
  auto config = config_dir(environment);
  if (!config) return std::nullopt;
  auto text = read_regular_file(*config / "user-dirs.dirs", user_dirs_file_cap, "user-dirs.dirs is too large");
  // A file that is missing, unreadable or over the cap all comes to the same: no folder is known.
  if (!text) return std::nullopt;

  const std::string key = "XDG_" + std::string(name) + "_DIR=";
  auto home = home_dir(environment);
  std::optional<std::string> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = strip_blanks(rest.substr(0, end));
    // A last line without a newline is still handled; rest then becomes empty and ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(key)) continue;
    std::string value = unquote(line.substr(key.size()));
    constexpr std::string_view home_prefix = "$HOME";
    // The character after the prefix is checked so that only the whole variable matches: with
    // HOME=/home/u, "$HOME/Music" becomes /home/u/Music, while "$HOMES/Music" falls through and is
    // skipped.
    if (value.starts_with(home_prefix) && (value.size() == home_prefix.size() || value[home_prefix.size()] == '/')) {
      if (!home) continue;
      value = home->native() + value.substr(home_prefix.size());
    } else if (!value.starts_with('/')) {
      continue;  // the file format allows only these two forms
    }
    // No break here: a later valid line for the same key replaces an earlier one, as repeated
    // shell assignments would. A skipped line leaves the earlier value standing.
    found = std::move(value);
  }
  if (!found) return std::nullopt;
  // An entry that names the home folder itself counts as not set. Slashes are trimmed on both
  // sides, so "$HOME/" is caught as well as "$HOME".
  if (home && without_trailing_slashes(*found) == without_trailing_slashes(home->native())) return std::nullopt;
  return std::filesystem::path(*found);
}

std::expected<std::filesystem::path, Error> cli_config_path(const process::Environment& environment) {
  const auto variable = text_variable(environment, "GARVIK_CLI_CONFIG");
  const std::string_view given = variable ? text::trim_ascii_space(*variable) : std::string_view();
  // A value of nothing but blanks is treated like an unset variable and leads to the default
  // below.
  if (!given.empty()) {
    std::filesystem::path path;
    if (given == "~" || given.starts_with("~/")) {
      auto home = home_or_user_database(environment);
      if (!home) return std::unexpected(Error("Could not determine a configuration directory"));
      // For "~/a.json" both characters go, leaving "a.json": with the slash kept, the right side
      // would be an absolute path and operator/ would discard the home folder.
      path = *home / std::string(given.substr(given.size() > 1 ? 2 : 1));
    } else {
      path = std::string(given);
    }
    const auto name = path.filename();
    // Judged by the spelling alone, without looking at the disk: "conf/" has an empty filename and
    // is refused, but an existing folder written as "conf" passes.
    if (name.empty() || name == "." || name == ".." || given == "~") {
      return std::unexpected(Error("GARVIK_CLI_CONFIG must point to a file, not a directory"));
    }
    std::error_code ec;
    // A relative path is anchored at the current working folder now, so a later change of folder
    // does not move it; the file need not exist.
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(Error(os_error_text(ec.value())));
    return absolute;
  }
  std::optional<std::filesystem::path> base;
  // A relative value is ignored here too, and the home folder is tried instead.
  if (auto config = text_variable(environment, "XDG_CONFIG_HOME"); config && config->starts_with('/')) {
    base = std::filesystem::path(*config);
  } else if (auto home = home_or_user_database(environment)) {
    base = *home / ".config";
  }
  if (!base) return std::unexpected(Error("Could not determine a configuration directory"));
  return *base / "garvik" / "config.json";
}

}  // namespace garvik::platform::fs
