#pragma once
// The user's folders as the XDG conventions name them: home, configuration and data folders, and the user directories
// (documents, downloads, ...) listed in "user-dirs.dirs". Every lookup reads the environment through the seam, so
// tests can point it at a temporary folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error/error.h"

#include "platform/process/environment.h"

namespace garvik::platform::fs {

// $HOME; none when it is unset or empty.
std::optional<std::filesystem::path> home_dir(const process::Environment& environment);

// $XDG_CONFIG_HOME when it is an absolute path (the convention ignores relative ones), else $HOME/.config.
std::optional<std::filesystem::path> config_dir(const process::Environment& environment);

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::optional<std::filesystem::path> data_dir(const process::Environment& environment);

// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache.
std::optional<std::filesystem::path> cache_dir(const process::Environment& environment);

// The user directory `name` ("DOCUMENTS", "DOWNLOAD", ...) from "user-dirs.dirs" in the configuration folder:
// the last line `XDG_<name>_DIR="..."` whose value is "$HOME/..." or an absolute path. None when the file or the
// line is missing or unreadable, and when the value is the home folder itself, as that is how the file says the
// directory is not in use.
std::optional<std::filesystem::path> user_dir(const process::Environment& environment, std::string_view name);

// Where config.json lives, the one rule of every program that reads or writes it, so they never split into two
// files. GARVIK_CLI_CONFIG, trimmed, when not empty: a leading "~" names the home folder, and a relative path is
// taken from the working folder, so the result is always absolute; it must end in a plain file name. Otherwise
// the configuration folder (XDG_CONFIG_HOME when absolute, else the home folder's ".config", the home folder from
// the user database when HOME is unset or empty) plus "garvik/config.json". Creates nothing.
std::expected<std::filesystem::path, Error> cli_config_path(const process::Environment& environment);

}  // namespace garvik::platform::fs
