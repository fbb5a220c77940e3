/*
 * Reads and writes the console's settings file at the path the environment gives. Failures travel
 * back as std::expected values, except in record_history, which chains load, push and save and
 * turns either failure into one warning line.
 */
#include "console/config_store.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/fs/file.h"
#include "platform/fs/xdg.h"
#include "platform/text/utf8.h"
#include "service/service_url.h"

namespace garvik::console {

namespace json = platform::json;

TerminalUiConfig default_terminal_ui_config() { return {}; }

CliConfig default_cli_config(const platform::process::Environment& environment) {
  CliConfig config;
  auto url = environment.get("GARVIK_SERVICE_URL");
  // Presence decides, not content: a set but empty variable is kept, while an unset one or one
  // that is not valid UTF-8 gives the default.
  config.server_url = url && platform::text::is_valid_utf8(*url) ? *url : std::string(service::default_service_url);
  return config;
}

std::expected<CliConfig, Error> load_cli_config(const platform::process::Environment& environment) {
  auto path = platform::fs::cli_config_path(environment);
  if (!path) return std::unexpected(path.error());
  struct stat info {};
  // Checked before the read so that a missing file is no error, while a file that exists but
  // cannot be read or parsed still is.
  if (::stat(path->c_str(), &info) != 0) return default_cli_config(environment);
  auto text = platform::fs::read_text_file(*path);
  if (!text) return std::unexpected(text.error());
  return json::read_text<CliConfig>(*text);
}

std::string cli_config_text(const CliConfig& config) { return json::write_pretty(config); }

std::expected<void, Error> save_cli_config(const CliConfig& config, const platform::process::Environment& environment) {
  auto path = platform::fs::cli_config_path(environment);
  if (!path) return std::unexpected(path.error());
  if (path->has_parent_path()) {
    if (auto made = platform::fs::create_directories(path->parent_path()); !made) return made;
  }
  // A save killed mid-write leaves its temporary file, which holds the pairing code; the next save takes it away.
  platform::fs::remove_stale_temp_files(*path);
  platform::fs::AtomicWriteOptions options;
  options.mode = 0600;
  return platform::fs::write_file_atomic(*path, cli_config_text(config), options);
}

void push_history_entry(CliConfig& config, HistoryEntry entry) {
  config.history.insert(config.history.begin(), std::move(entry));
  // The new entry is in front, so the cut takes the oldest: 51 entries lose the last one.
  if (config.history.size() > max_history_entries) config.history.resize(max_history_entries);
}

void record_history(HistoryEntry entry, const platform::process::Environment& environment, std::ostream& warnings) {
  auto config = load_cli_config(environment);
  // Starts as success and stays so when the load fails, which is why the message below looks at
  // config first.
  std::expected<void, Error> saved;
  if (config) {
    push_history_entry(*config, std::move(entry));
    saved = save_cli_config(*config, environment);
  }
  if (!config || !saved) {
    warnings << "warning: operation succeeded, but CLI history could not be saved: "
             << (!config ? config.error() : saved.error()).message() << "\n";
  }
}

}  // namespace garvik::console
