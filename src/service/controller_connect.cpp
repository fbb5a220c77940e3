/*
 * Both calls put a ControllerClient over the probe client and the normalised URL, ask one question
 * and drop the client again, so nothing is kept between calls.
 */
#include "service/controller_connect.h"

#include "service/service_url.h"

namespace garvik::service {

bool probe_service_health(std::string_view base_url) {
  auto controller = ControllerClient::over(probe_http_client(), normalize_service_url(base_url));
  if (!controller) return false;
  auto healthy = controller->health();
  // The first operand rules out a failed call; only then may the answer be read.
  return healthy && *healthy;
}

std::expected<ControllerConnection, Error> connect_controller(std::string_view server_url,
                                                              std::string_view pairing_code) {
  auto controller = ControllerClient::over(probe_http_client(), normalize_service_url(server_url));
  if (!controller) return std::unexpected(std::move(controller.error()));
  return controller->connect(pairing_code);
}

}  // namespace garvik::service
