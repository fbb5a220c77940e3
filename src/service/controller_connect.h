#pragma once
// The two questions garvik asks a controller before relying on it: does it answer its health check, and does it
// accept this pairing code.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace garvik::service {

struct ControllerConnection {
  std::string name;
  std::string protocol_version;
  std::uint64_t latency_ms = 0;
};

// GET {base}/health through the probe client; true for any 2xx. Failures of any kind are false.
bool probe_service_health(std::string_view base_url);

// POST {base}/v1/distributed/connect {"pairingCode"} with the code as given. Fails with "Controller is
// unavailable: {}", "Controller response could not be read: {}" or "Controller rejected this connection: {}"
// (the controller's own "error" text, else "connection_rejected").
std::expected<ControllerConnection, Error> connect_controller(std::string_view server_url,
                                                              std::string_view pairing_code);

}  // namespace garvik::service
