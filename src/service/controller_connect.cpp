#include "service/controller_connect.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/json/reader.h"
#include "service/service_client.h"
#include "service/service_url.h"

namespace garvik::service {

namespace http = platform::http;
namespace json = platform::json;

bool probe_service_health(std::string_view base_url) {
  auto client = probe_http_client();
  if (!client) return false;
  auto reply = client->send(http::Request::get(normalize_service_url(base_url) + "/health"), never_cancelled());
  return reply && reply->status >= 200 && reply->status <= 299;
}

std::expected<ControllerConnection, Error> connect_controller(std::string_view server_url,
                                                              std::string_view pairing_code) {
  const auto started = std::chrono::steady_clock::now();
  auto client = probe_http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  http::Request request;
  request.method = "POST";
  request.url = normalize_service_url(server_url) + "/v1/distributed/connect";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::Value{{"pairingCode", std::string(pairing_code)}}.dump();
  auto reply = client->send(request, never_cancelled());
  if (!reply) return std::unexpected(Error(fmt::format("Controller is unavailable: {}", reply.error().message())));
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  auto body = json::parse_value(reply->text());
  if (!body) {
    return std::unexpected(Error(fmt::format("Controller response could not be read: {}", body.error().message())));
  }
  if (reply->status < 200 || reply->status > 299) {
    std::string reason = "connection_rejected";
    if (body->is_object()) {
      if (auto error = body->find("error"); error != body->end() && error->is_string()) reason = *error;
    }
    return std::unexpected(Error(fmt::format("Controller rejected this connection: {}",
                                             shown_reply_body(reason, std::string(pairing_code)))));
  }
  const auto text_at = [&](const char* pointer) -> std::optional<std::string> {
    const auto path = json::Value::json_pointer(pointer);
    if (!body->contains(path)) return std::nullopt;
    const auto& value = body->at(path);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  };
  return ControllerConnection{.name = text_at("/controller/name").value_or("Garvik Controller"),
                              .protocol_version = text_at("/controller/protocolVersion").value_or(""),
                              .latency_ms = static_cast<std::uint64_t>(latency.count())};
}

}  // namespace garvik::service
