#pragma once
// Where `garvik tui` finds the dashboard script it hands to Python. A script named by GARVIK_TUI_SCRIPT is run as it
// is; otherwise the copy built into this program is placed beside config.json, under a name that carries the
// program's version, so Python always runs the bytes this build shipped with.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error/error.h"
#include "platform/process/environment.h"

namespace garvik::terminal_ui {

inline constexpr std::string_view script_file_name = "garvik-curses-0.4.2.py";

struct ScriptLocation {
  std::filesystem::path script;
  // The config.json that decided the script's folder, for the dashboard and the programs it starts to share; none
  // when GARVIK_TUI_SCRIPT chose the script and no configuration was looked at.
  std::optional<std::filesystem::path> config;
};

// GARVIK_TUI_SCRIPT when set to UTF-8 text: it must name a regular file (through links), else "GARVIK_TUI_SCRIPT
// does not point to a file". Otherwise `embedded` installed in the folder of cli_config_path, which is created
// with its missing ancestors; a failure is cli_config_path's error or the system's text.
std::expected<ScriptLocation, Error> locate_script(const platform::process::Environment& environment,
                                                   std::optional<std::string_view> embedded);

// Makes `folder`/garvik-curses-0.4.2.py hold exactly `bytes` and returns its path. A file that already does is left
// alone (not even its modification time changes); anything else at that name is replaced whole by an atomic
// rename, so a dashboard starting at the same moment never reads half a script.
std::expected<std::filesystem::path, Error> install_script(const std::filesystem::path& folder, std::string_view bytes);

}  // namespace garvik::terminal_ui
