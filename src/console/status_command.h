#pragma once
// `garvik-tui status`: whether the controller answers, how fast, and what it says about itself. A controller that
// is down is an answer like any other: printed, and the command succeeds.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::console {

// {ok, healthOk, versionOk, latencyMs, serverUrl, version, message} from GET /health and, when that answers 2xx,
// GET /version. Fails only when no HTTP client can be built.
std::expected<platform::json::Value, Error> probe_service_status(std::string_view url);

platform::json::Value unreachable_status_report(std::string server_url, std::uint64_t latency_ms);

// A strategy of the /version reply's areaMetadata.strategies: its `key`, else the element when it is text, else "?".
std::string area_strategy_key(const platform::json::Value& strategy);

// The report as labelled lines; every member is read defensively.
std::string format_service_status(const platform::json::Value& report);

}  // namespace garvik::console
