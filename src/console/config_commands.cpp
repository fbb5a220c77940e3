/*
 * Runs the config and history commands on the stored configuration and picks the service URL. Each
 * command loads the config first and returns the load error if that fails, so a file that can't be
 * read is not overwritten. Setting a value is load, change one field, save, which carries the
 * other fields over. Nothing is cached between calls: print_config gets the effective URL from
 * resolve_service_url, which loads the config again. Input and output go through the streams
 * passed in, except for the echo control on a real terminal.
 */
#include "console/config_commands.h"

#include <termios.h>
#include <unistd.h>

#include <ctime>
#include <iostream>

#include <fmt/format.h>

#include "platform/fs/xdg.h"
#include "platform/text/utf8.h"
#include "service/service_url.h"

namespace garvik::console {

namespace {

// The pairing code typed on standard input, so it never stands in the command line or the shell's history. On a
// terminal the input is not echoed.
std::expected<std::string, Error> read_pairing_code(std::istream& in, std::ostream& err) {
  // Comparing addresses limits the prompt and echo handling to the real std::cin. A string stream
  // passed in is read plainly even if the process has a terminal.
  const bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal) {
    err << "pairing code: " << std::flush;
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
  }
  std::string line;
  const bool read = static_cast<bool>(std::getline(in, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // With echo off, the Enter that ended the code did not move the cursor, so the line break is
    // written here.
    err << "\n";
  }
  // std::getline fails when it extracts nothing at all. A last line without a newline still counts
  // as read, and a bare newline succeeds with an empty code, which is then stored as "no code".
  if (!read && line.empty()) return std::unexpected(Error("no pairing code on standard input"));
  // Drops the carriage return of a CRLF line: "CODE\r" becomes "CODE". Spaces are kept, as they
  // may belong to the code.
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

void print_config(const CliConfig& config, const std::optional<std::string>& server,
                  const platform::process::Environment& environment, std::ostream& out) {
  auto path = platform::fs::cli_config_path(environment);
  // A path may hold arbitrary bytes, so it is made valid UTF-8 for printing. If no path can be
  // determined, the value stays blank and the rest is still shown.
  out << "config file: " << (path ? platform::text::to_valid_utf8(path->native()) : std::string()) << "\n";
  out << "server-url:  " << config.server_url << "\n";
  // The mask has a fixed width, so it does not give away the length of the code.
  out << "pairing-code: " << (config.pairing_code.empty() ? "(none)" : "****") << "\n";
  out << "history:     " << config.history.size() << " entries\n";
  out << "effective server-url: " << resolve_service_url(server, environment) << "\n";
}

}  // namespace

std::string resolve_service_url(const std::optional<std::string>& server,
                                const platform::process::Environment& environment) {
  // Presence decides, not content: `--server ""` does not fall through to the config or the
  // environment.
  if (server) return service::normalize_service_url(*server);
  if (auto config = load_cli_config(environment); config && !platform::text::trim(config->server_url).empty()) {
    return service::normalize_service_url(config->server_url);
  }
  auto variable = environment.get("GARVIK_SERVICE_URL");
  // A value that isn't valid UTF-8 is treated as unset, which leaves the default URL.
  if (variable && platform::text::is_valid_utf8(*variable)) return service::normalize_service_url(*variable);
  return std::string(service::default_service_url);
}

// The calendar of the history's times spans years -262143 to 262143; anything beyond prints as the number.
std::string format_history_time(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  // Division truncates toward zero, so times before 1970 need rounding down: -1 ms gives 0 with
  // remainder -1, corrected to second -1, which is 23:59 of the day before in UTC.
  if (millis % 1000 < 0) --seconds;
  const auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
  char text[32];
  // The order matters: strftime may read `local` only once localtime_r has filled it. tm_year
  // counts from 1900, and adding 1900L keeps the sum in long. The smallest 64-bit millisecond
  // value lands near year -292 million, which the range check turns back into the plain number.
  if (::localtime_r(&time, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0 ||
      local.tm_year + 1900L > 262143 || local.tm_year + 1900L < -262143) {
    return std::to_string(millis);
  }
  return text;
}

std::expected<void, Error> run_config_command(const ConfigCommand& command, const std::optional<std::string>& server,
                                              const platform::process::Environment& environment, std::istream& in,
                                              std::ostream& out, std::ostream& err) {
  auto config = load_cli_config(environment);
  if (!config) return std::unexpected(config.error());
  if (std::holds_alternative<ConfigShow>(command)) {
    print_config(*config, server, environment, out);
    return {};
  }
  const auto& setting = std::get<ConfigSet>(command).command;
  if (const auto* url = std::get_if<SetServerUrl>(&setting)) {
    config->server_url = service::normalize_service_url(url->value);
  } else {
    std::string code = std::get<SetPairingCode>(setting).value;
    if (code == "-") {
      auto typed = read_pairing_code(in, err);
      // Returns before anything is saved, so a failed read leaves the stored code as it was.
      if (!typed) return std::unexpected(typed.error());
      code = std::move(*typed);
    }
    config->pairing_code = std::move(code);
  }
  if (auto saved = save_cli_config(*config, environment); !saved) return saved;
  out << "config updated\n";
  return {};
}

std::expected<void, Error> run_history_command(const History& options,
                                               const platform::process::Environment& environment, std::ostream& out) {
  auto config = load_cli_config(environment);
  if (!config) return std::unexpected(config.error());
  // The minimum is taken in 64 bits and can't exceed the history's size, so storing it in size_t
  // loses nothing even for a huge limit.
  const std::size_t shown = std::min<std::uint64_t>(options.limit, config->history.size());
  if (shown == 0) {
    out << "no recent history\n";
    return {};
  }
  for (std::size_t i = 0; i < shown; ++i) {
    const HistoryEntry& entry = config->history[i];
    // The widths are minimums and cut nothing. A formatted date such as "1970-01-01 00:09" already
    // exceeds the first; columns line up because such dates have equal length, and a time printed
    // as a raw number shifts its row.
    out << fmt::format("{:>4} {:<12} {:<24} {:<12} {}\n", format_history_time(entry.started_at_millis), entry.kind,
                       entry.state, entry.id, entry.summary.value_or(""));
  }
  return {};
}

}  // namespace garvik::console
