#pragma once
// `garvik tui`: runs the curses dashboard script under the first Python 3 that starts, with this program's terminal,
// working folder and environment, and reports how the dashboard ended. While the dashboard runs, this program
// ignores SIGINT and SIGQUIT (the dashboard gets them at their defaults), so a Ctrl-C ends the dashboard, which
// restores the terminal, and not the launcher that reports its status.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/process/environment.h"

namespace garvik::terminal_ui {

// Tried after GARVIK_PYTHON, in this order; a name without '/' is looked up on PATH.
inline const std::vector<std::string> default_interpreters = {"/usr/bin/python3", "python3"};

// GARVIK_PYTHON as given (not trimmed) when it is UTF-8 and not blank, then `fallbacks`.
std::vector<std::string> interpreter_candidates(const platform::process::Environment& environment,
                                                std::span<const std::string> fallbacks = default_interpreters);

struct Launch {
  // The program's arguments after its name, "tui" first; the dashboard gets them all after its own path.
  std::span<const std::string> args;
  const platform::process::Environment& environment;
  // The dashboard built into this program; none when the build found no script.
  std::optional<std::string_view> embedded_script;
  // Given to the dashboard as GARVIK_BIN_DIR, where it finds the garvik-tui program it starts.
  std::filesystem::path program_dir;
  std::span<const std::string> fallback_interpreters = default_interpreters;
};

// Success when the dashboard exited with status 0. Otherwise "Garvik terminal UI exited with status {code}" (or
// "... status signal"), or, when no candidate could be started, "Garvik terminal UI requires Python 3 with curses
// support ({candidate}: {why}, ...)". Script placement fails first, before any interpreter is tried.
std::expected<void, Error> launch_terminal_ui(const Launch& launch);

// The same launch with this process's environment and the folder of its executable ("." when it has none).
std::expected<void, Error> launch_terminal_ui(std::span<const std::string> args,
                                              std::optional<std::string_view> embedded_script);

}  // namespace garvik::terminal_ui
