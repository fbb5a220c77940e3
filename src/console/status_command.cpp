/*
 * Asks a controller how it is and turns the answer into text. probe_service_status times one
 * health call, requests the version only after a positive answer, and fills a report that
 * format_service_status prints as labelled lines. A controller that does not answer still yields a
 * report, so the Error path is left to a client that could not be built.
 */
#include "console/status_command.h"

#include <chrono>

#include <fmt/format.h>

#include "service/service_client.h"
#include "service/service_url.h"

namespace garvik::console {

std::string area_strategy_key(const protocol::AreaStrategyView& strategy) { return strategy.key.value_or("?"); }

ServiceStatusReport unreachable_status_report(std::string server_url, std::uint64_t latency_ms) {
  return {.ok = false,
          .health_ok = false,
          .version_ok = false,
          .latency_ms = latency_ms,
          .server_url = std::move(server_url),
          .version = std::nullopt,
          .message = "Service is unreachable."};
}

std::expected<ServiceStatusReport, Error> probe_service_status(std::string_view url) {
  const std::string base = service::normalize_service_url(url);
  auto controller = service::ControllerClient::over(service::service_http_client(), base);
  if (!controller) return std::unexpected(controller.error());
  const auto started = std::chrono::steady_clock::now();
  // The two clock readings enclose this call alone, so the latency covers neither building the
  // client nor the version request.
  auto health = controller->health();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto latency = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  // Health can say no in two ways, as a failed call or as a value of false. Both end here without
  // a version request, and the latency still tells how long the attempt took.
  if (!health || !*health) return unreachable_status_report(base, latency);

  auto version = controller->version_view();
  // A healthy controller whose version could not be read gives health_ok true but ok false.
  return ServiceStatusReport{.ok = version.has_value(),
                             .health_ok = true,
                             .version_ok = version.has_value(),
                             .latency_ms = latency,
                             .server_url = base,
                             .version = std::move(version),
                             .message = "Service is reachable."};
}

std::string format_service_status(const ServiceStatusReport& report) {
  std::string out = fmt::format("server:  {}\n", report.server_url);
  out += fmt::format("ok:      {}  health={}  version={}  latency={}ms\n", report.ok, report.health_ok,
                     report.version_ok, report.latency_ms);
  out += fmt::format("message: {}\n", report.message);
  if (!report.version) return out;
  const protocol::ControllerVersionView& version = *report.version;

  out += fmt::format("backend: {} {}\n", version.name.value_or(""), version.version.value_or(""));
  if (const std::string build = version.build_id.value_or(""); !build.empty()) {
    out += fmt::format("build:   {}\n", build);
  }
  // An absent list prints no line, while a list that is present but empty prints the bare label.
  if (version.features) out += fmt::format("features: {}\n", fmt::join(*version.features, ", "));
  if (const auto& area = version.area_metadata) {
    out += fmt::format("area:    concurrency={} fetchTimeoutMs={}\n", area->concurrency.value_or(0),
                       area->fetch_timeout_ms.value_or(0));
    if (area->strategies) {
      std::vector<std::string> keys;
      for (const auto& strategy : *area->strategies) keys.push_back(area_strategy_key(strategy));
      out += fmt::format("strategies: {}\n", fmt::join(keys, ", "));
    }
  }
  if (const auto& distributed = version.distributed) {
    out += fmt::format("workers: protocol={}\n", distributed->protocol_version.value_or(""));
  }
  return out;
}

}  // namespace garvik::console
