#pragma once
// The two questions garvik asks a controller before relying on it: does it answer its health check, and does it
// accept this pairing code. Both go through the probe client profile.

#include <expected>
#include <string_view>

#include "platform/error/error.h"
#include "service/service_client.h"

namespace garvik::service {

// GET {base}/health; true for any 2xx. Failures of any kind are false.
bool probe_service_health(std::string_view base_url);

// ControllerClient::connect at the normalised URL.
std::expected<ControllerConnection, Error> connect_controller(std::string_view server_url,
                                                              std::string_view pairing_code);

}  // namespace garvik::service
