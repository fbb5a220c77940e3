/*
 * Tells local controllers from remote ones, finds the pairing code a remote one needs, and builds
 * the client that carries it.
 */
#include "console/controller_access.h"

#include <fmt/format.h>

#include "console/config_store.h"
#include "platform/text/utf8.h"
#include "service/service_url.h"

namespace garvik::console {

bool is_local_service_url(std::string_view url) {
  auto host = service::url_host(url);
  // A missing or empty host counts as remote, so an unclear URL leads to asking for a code.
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
  // code is only a view into config, so the characters are copied before config goes out of scope.
  return std::string(code);
}

std::expected<service::ControllerClient, Error> console_controller(const std::string& base,
                                                                   std::optional<std::string> pairing_code) {
  return service::ControllerClient::over(service::service_http_client(), base,
                                         {.pairing_code = std::move(pairing_code), .node_token = {}});
}

}  // namespace garvik::console
