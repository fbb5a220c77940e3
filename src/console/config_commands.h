#pragma once
// The user-facing side of config.json: `config show`, `config set server-url|pairing-code VALUE` and `history`,
// and the controller URL every console command resolves the same way.

#include <cstdint>
#include <expected>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "console/cli.h"
#include "console/config_store.h"
#include "platform/error/error.h"
#include "platform/process/environment.h"

namespace garvik::console {

// --server, else config.json's serverUrl when not blank (a broken file is passed over silently), else
// GARVIK_SERVICE_URL, else the local controller; always normalised. Never fails.
std::string resolve_service_url(const std::optional<std::string>& server,
                                const platform::process::Environment& environment);

// "%Y-%m-%d %H:%M" in local time, or the number itself when it names no calendar time.
std::string format_history_time(std::int64_t millis);

std::expected<void, Error> run_config_command(const ConfigCommand& command, const std::optional<std::string>& server,
                                              const platform::process::Environment& environment, std::istream& in,
                                              std::ostream& out, std::ostream& err);

std::expected<void, Error> run_history_command(const History& options,
                                               const platform::process::Environment& environment, std::ostream& out);

}  // namespace garvik::console
