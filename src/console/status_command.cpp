#include "console/status_command.h"

#include <chrono>

#include <fmt/format.h>

#include "commands/area_checks.h"
#include "platform/json/reader.h"
#include "service/service_client.h"
#include "service/service_url.h"

namespace garvik::console {

namespace {

namespace json = platform::json;
using commands::json_member;

std::string text_or_empty(const json::Value* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

bool bool_or_false(const json::Value* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

}  // namespace

std::string area_strategy_key(const json::Value& strategy) {
  if (const json::Value* key = json_member(strategy, "key"); key != nullptr && key->is_string()) {
    return key->get<std::string>();
  }
  return strategy.is_string() ? strategy.get<std::string>() : "?";
}

json::Value unreachable_status_report(std::string server_url, std::uint64_t latency_ms) {
  return json::Value{{"ok", false},
                     {"healthOk", false},
                     {"versionOk", false},
                     {"latencyMs", latency_ms},
                     {"serverUrl", std::move(server_url)},
                     {"version", nullptr},
                     {"message", "Service is unreachable."}};
}

std::expected<json::Value, Error> probe_service_status(std::string_view url) {
  const std::string base = service::normalize_service_url(url);
  auto controller = service::ControllerClient::over(service::service_http_client(), base);
  if (!controller) return std::unexpected(controller.error());
  const auto started = std::chrono::steady_clock::now();
  auto health = controller->health();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto latency = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  if (!health || !*health) return unreachable_status_report(base, latency);

  json::Value version = nullptr;
  auto reply = controller->version();
  if (reply && reply->status >= 200 && reply->status <= 299) {
    if (auto parsed = json::parse_value(reply->text())) version = std::move(*parsed);
  }
  const bool version_ok = version.is_object();
  return json::Value{{"ok", version_ok},         {"healthOk", true},       {"versionOk", version_ok},
                     {"latencyMs", latency},     {"serverUrl", base},      {"version", std::move(version)},
                     {"message", "Service is reachable."}};
}

std::string format_service_status(const json::Value& report) {
  std::string out = fmt::format("server:  {}\n", text_or_empty(json_member(report, "serverUrl")));
  out += fmt::format("ok:      {}  health={}  version={}  latency={}ms\n", bool_or_false(json_member(report, "ok")),
                     bool_or_false(json_member(report, "healthOk")), bool_or_false(json_member(report, "versionOk")),
                     commands::json_unsigned(json_member(report, "latencyMs")).value_or(0));
  out += fmt::format("message: {}\n", text_or_empty(json_member(report, "message")));
  const json::Value* version = json_member(report, "version");
  if (version == nullptr || !version->is_object()) return out;

  out += fmt::format("backend: {} {}\n", text_or_empty(json_member(*version, "name")),
                     text_or_empty(json_member(*version, "version")));
  if (auto build = text_or_empty(json_member(*version, "buildId")); !build.empty()) out += fmt::format("build:   {}\n", build);
  if (const json::Value* features = json_member(*version, "features"); features != nullptr && features->is_array()) {
    std::vector<std::string> words;
    for (const auto& feature : *features) words.push_back(feature.is_string() ? feature.get<std::string>() : "");
    out += fmt::format("features: {}\n", fmt::join(words, ", "));
  }
  if (const json::Value* area = json_member(*version, "areaMetadata"); area != nullptr && area->is_object()) {
    out += fmt::format("area:    concurrency={} fetchTimeoutMs={}\n",
                       commands::json_unsigned(json_member(*area, "concurrency")).value_or(0),
                       commands::json_unsigned(json_member(*area, "fetchTimeoutMs")).value_or(0));
    if (const json::Value* strategies = json_member(*area, "strategies"); strategies != nullptr && strategies->is_array()) {
      std::vector<std::string> keys;
      for (const auto& strategy : *strategies) keys.push_back(area_strategy_key(strategy));
      out += fmt::format("strategies: {}\n", fmt::join(keys, ", "));
    }
  }
  if (const json::Value* distributed = json_member(*version, "distributed");
      distributed != nullptr && distributed->is_object()) {
    out += fmt::format("workers: protocol={}\n", text_or_empty(json_member(*distributed, "protocolVersion")));
  }
  return out;
}

}  // namespace garvik::console
