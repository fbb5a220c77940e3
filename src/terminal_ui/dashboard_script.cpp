#include "terminal_ui/dashboard_script.h"

#include <sys/stat.h>

#include <string>

#include "platform/fs/file.h"
#include "platform/fs/xdg.h"
#include "platform/text/utf8.h"

namespace garvik::terminal_ui {

namespace fs = platform::fs;

std::expected<ScriptLocation, Error> locate_script(const platform::process::Environment& environment,
                                                   std::optional<std::string_view> embedded) {
  if (auto given = environment.get("GARVIK_TUI_SCRIPT"); given && platform::text::is_valid_utf8(*given)) {
    // A developer's own script: checked, never written, and the configuration is none of its business.
    struct stat st {};
    if (::stat(given->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(Error("GARVIK_TUI_SCRIPT does not point to a file"));
    }
    return ScriptLocation{std::filesystem::path(*given), std::nullopt};
  }
  if (!embedded) return std::unexpected(Error("the terminal dashboard script was not built into this program"));
  auto config = fs::cli_config_path(environment);
  if (!config) return std::unexpected(std::move(config.error()));
  const auto folder = config->parent_path();
  if (auto made = fs::create_directories(folder); !made) return std::unexpected(std::move(made.error()));
  auto script = install_script(folder, *embedded);
  if (!script) return std::unexpected(std::move(script.error()));
  return ScriptLocation{std::move(*script), std::move(*config)};
}

std::expected<std::filesystem::path, Error> install_script(const std::filesystem::path& folder, std::string_view bytes) {
  auto path = folder / script_file_name;
  // Reads no more than the script's size (a larger file differs anyway); a FIFO or device never blocks the launch.
  auto current = fs::read_regular_file(path, bytes.size(), "larger than the script");
  if (current && *current == bytes) return path;
  if (auto written = fs::write_file_atomic(path, bytes); !written) return std::unexpected(std::move(written.error()));
  return path;
}

}  // namespace garvik::terminal_ui
