#pragma once
// The user's folders as the XDG conventions name them: home, configuration and data folders, and the user directories
// (documents, downloads, ...) listed in "user-dirs.dirs". Every lookup reads the environment through the seam, so
// tests can point it at a temporary folder.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/process/environment.h"

namespace garvik::platform::fs {

// $HOME; none when it is unset or empty.
std::optional<std::filesystem::path> home_dir(const process::Environment& environment);

// $XDG_CONFIG_HOME when it is an absolute path (the convention ignores relative ones), else $HOME/.config.
std::optional<std::filesystem::path> config_dir(const process::Environment& environment);

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::optional<std::filesystem::path> data_dir(const process::Environment& environment);

// The user directory `name` ("DOCUMENTS", "DOWNLOAD", ...) from "user-dirs.dirs" in the configuration folder:
// the last line `XDG_<name>_DIR="..."` whose value is "$HOME/..." or an absolute path. None when the file or the
// line is missing or unreadable, and when the value is the home folder itself, as that is how the file says the
// directory is not in use.
std::optional<std::filesystem::path> user_dir(const process::Environment& environment, std::string_view name);

}  // namespace garvik::platform::fs
