#pragma once
// `garvik-tui status`: whether the controller answers, how fast, and what it says about itself. A controller that
// is down is an answer like any other: printed, and the command succeeds.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "protocol/controller_views.h"

namespace garvik::console {

struct ServiceStatusReport {
  bool ok = false;
  bool health_ok = false;
  bool version_ok = false;
  std::uint64_t latency_ms = 0;
  std::string server_url;
  // What /version said of the controller, when it answered 2xx with a JSON object.
  std::optional<protocol::ControllerVersionView> version;
  std::string message;
};

// From GET /health and, when that answers 2xx, GET /version. Fails only when no HTTP client can be built.
std::expected<ServiceStatusReport, Error> probe_service_status(std::string_view url);

ServiceStatusReport unreachable_status_report(std::string server_url, std::uint64_t latency_ms);

// A strategy of the /version reply's areaMetadata.strategies: its key, else "?".
std::string area_strategy_key(const protocol::AreaStrategyView& strategy);

// The report as labelled lines.
std::string format_service_status(const ServiceStatusReport& report);

}  // namespace garvik::console
