#pragma once
// config.json: the console's few settings, the terminal dashboard's preferences and a short history of runs. The
// store keeps nothing in memory: a load reads the whole file, a save writes the whole file. Keys a record does not
// declare are skipped on reading and so are gone after the next save.
//
// A save replaces the file by a synced temporary file and a rename, always with mode 0600 (the file holds the
// pairing code), so a crash mid-write leaves the old file and the code is never readable by others. The temporary
// files of saves that were killed mid-write are removed by the next save.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/record.h"
#include "platform/process/environment.h"

namespace garvik::console {

inline constexpr std::size_t max_history_entries = 50;

struct TerminalUiConfig {
  std::optional<std::uint16_t> proxy_port;
  std::string panoid_file;
  std::string output_dir;
  std::string profile = "balanced";
  std::uint32_t worker_count = 8;
  std::string public_server_url;
  std::string worker_name;
  std::string worker_spec;
  bool operator==(const TerminalUiConfig&) const = default;
};

struct HistoryEntry {
  std::string kind;
  std::string id;
  std::string command;
  std::string state;
  std::int64_t started_at_millis = 0;
  std::optional<std::int64_t> finished_at_millis;
  std::optional<std::string> output_dir;
  std::optional<std::string> summary;
  bool operator==(const HistoryEntry&) const = default;
};

struct CliConfig {
  std::string server_url;
  std::string pairing_code;
  TerminalUiConfig terminal_ui;
  std::vector<HistoryEntry> history;  // newest first
  bool operator==(const CliConfig&) const = default;
};

TerminalUiConfig default_terminal_ui_config();
// serverUrl from GARVIK_SERVICE_URL when set (verbatim, even empty), else the local controller.
CliConfig default_cli_config(const platform::process::Environment& environment);

// The stored configuration, or the defaults when the file is not there. Never writes.
std::expected<CliConfig, Error> load_cli_config(const platform::process::Environment& environment);
// Creates the folder when needed and replaces the whole file.
std::expected<void, Error> save_cli_config(const CliConfig& config, const platform::process::Environment& environment);
// The written form: pretty JSON, declared key order, no final newline.
std::string cli_config_text(const CliConfig& config);

// Puts the entry first and keeps the newest 50.
void push_history_entry(CliConfig& config, HistoryEntry entry);
// Load, push, save; a failure is only a warning on `warnings`, never the run's failure.
void record_history(HistoryEntry entry, const platform::process::Environment& environment, std::ostream& warnings);

}  // namespace garvik::console

template <>
struct garvik::platform::json::Record<garvik::console::TerminalUiConfig> {
  using T = garvik::console::TerminalUiConfig;
  static constexpr std::string_view name = "TerminalUiConfig";
  static constexpr auto fields = std::tuple{
      optional_defaulted("proxyPort", &T::proxy_port),
      defaulted("panoidFile", &T::panoid_file, [] { return std::string(); }),
      defaulted("outputDir", &T::output_dir, [] { return std::string(); }),
      defaulted("profile", &T::profile, [] { return std::string("balanced"); }),
      defaulted("workerCount", &T::worker_count, [] { return std::uint32_t{8}; }),
      defaulted("publicServerUrl", &T::public_server_url, [] { return std::string(); }),
      defaulted("workerName", &T::worker_name, [] { return std::string(); }),
      defaulted("workerSpec", &T::worker_spec, [] { return std::string(); }),
  };
};

template <>
struct garvik::platform::json::Record<garvik::console::HistoryEntry> {
  using T = garvik::console::HistoryEntry;
  static constexpr std::string_view name = "HistoryEntry";
  static constexpr auto fields = std::tuple{
      required("kind", &T::kind),
      required("id", &T::id),
      required("command", &T::command),
      required("state", &T::state),
      required("startedAtMillis", &T::started_at_millis),
      optional("finishedAtMillis", &T::finished_at_millis),
      optional("outputDir", &T::output_dir),
      optional("summary", &T::summary),
  };
};

template <>
struct garvik::platform::json::Record<garvik::console::CliConfig> {
  using T = garvik::console::CliConfig;
  static constexpr std::string_view name = "CliConfig";
  static constexpr auto fields = std::tuple{
      required("serverUrl", &T::server_url),
      required("pairingCode", &T::pairing_code),
      defaulted("terminalUi", &T::terminal_ui, garvik::console::default_terminal_ui_config),
      required("history", &T::history),
  };
};
