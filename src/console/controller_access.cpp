#include "console/controller_access.h"

#include <fmt/format.h>

#include "console/config_store.h"
#include "platform/http/client.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"
#include "service/service_client.h"
#include "service/service_url.h"

namespace garvik::console {

namespace {

namespace http = platform::http;

std::expected<json::Value, Error> send(http::Request request, const std::optional<std::string>& pairing_code,
                                       std::string_view unavailable) {
  auto client = service::service_http_client();
  if (!client) return std::unexpected(client.error());
  if (pairing_code && !pairing_code->empty()) {
    request.headers.push_back({std::string(service::pairing_header), *pairing_code});
  }
  auto reply = client->send(request, service::never_cancelled());
  if (!reply) return std::unexpected(Error(fmt::format("{} is unavailable: {}", unavailable, reply.error().message())));
  return service::read_service_reply(*reply, pairing_code);
}

http::Request post(const std::string& url, const std::optional<json::Value>& body) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  if (body) {
    request.body = platform::json::write_compact(*body);
    request.headers.push_back({"Content-Type", "application/json"});
  }
  return request;
}

}  // namespace

bool is_local_service_url(std::string_view url) {
  auto host = service::url_host(url);
  return host && !host->empty() && service::is_loopback_host(*host);
}

std::expected<std::optional<std::string>, Error> require_pairing_code(
    std::string_view url, const platform::process::Environment& environment) {
  if (is_local_service_url(url)) return std::nullopt;
  auto config = load_cli_config(environment);
  if (!config) return std::unexpected(config.error());
  const std::string_view code = platform::text::trim(config->pairing_code);
  if (code.empty()) {
    return std::unexpected(Error("远程主控需要配对码：请先运行 `garvik-tui config set pairing-code <code>`"));
  }
  return std::string(code);
}

std::expected<json::Value, Error> service_get_json(const std::string& url) {
  return send(http::Request::get(url), std::nullopt, "Service");
}

std::expected<json::Value, Error> service_post_json(const std::string& url, const json::Value& body) {
  return send(post(url, body), std::nullopt, "Service");
}

std::expected<json::Value, Error> service_write(const std::string& url, const std::optional<json::Value>& body,
                                                const std::optional<std::string>& pairing_code,
                                                std::string_view unavailable) {
  return send(post(url, body), pairing_code, unavailable);
}

}  // namespace garvik::console
