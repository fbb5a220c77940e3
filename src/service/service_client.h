#pragma once
// The HTTP client profiles of controller traffic and the reader of a write call's reply. Controller traffic never
// goes through a proxy, explicit or from the environment. Each command builds its own client.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/json/value.h"

namespace garvik::service {

// Write calls: 10 s in all. Fails with "Failed to build service HTTP client: {}".
std::expected<platform::http::Client, Error> service_http_client();
// Health, connect, channel probe and the distributed read calls: 6 s in all.
std::expected<platform::http::Client, Error> probe_http_client();

// "404 Not Found"; a code without a registered phrase is followed by "<unknown status code>".
std::string controller_status_text(std::uint16_t status);

// A controller's reply body as an error text shows it: capped, and with the pairing code the caller sent masked,
// so a controller that echoes its input never puts the code into a message.
std::string shown_reply_body(std::string_view body, const std::optional<std::string>& pairing_code);

// The reply of a write call: its JSON value, "Service returned {}: {}" for a status outside 2xx (with the body as
// shown_reply_body gives it), or "Service response is invalid: {}".
std::expected<platform::json::Value, Error> read_service_reply(const platform::http::Response& response,
                                                               const std::optional<std::string>& pairing_code);

// The cancel flag of calls nobody cancels; they end by their client's time-outs.
const platform::sync::CancelFlag& never_cancelled();

}  // namespace garvik::service
