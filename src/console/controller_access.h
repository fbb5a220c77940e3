#pragma once
// How console commands talk to the controller service: the pairing code a write call needs, and the controller
// client each request uses (its own proxy-less client, 10 s per request). A request that gets no reply is reported
// with the caller's "... is unavailable: {}" text, a reply outside 2xx or not JSON as every write call reports it.
// Only the workers write calls send the pairing code, and only to a controller off this machine.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/process/environment.h"
#include "service/service_client.h"

namespace garvik::console {

namespace json = platform::json;

// Whether the URL's host is loopback (localhost, 127.0.0.0/8, ::1). A text that is no URL is not local.
bool is_local_service_url(std::string_view url);

// None for a local controller (config.json is not read); else config.json's trimmed pairing code, the load error
// of a broken config.json, or the "config set pairing-code" refusal.
std::expected<std::optional<std::string>, Error> require_pairing_code(
    std::string_view url, const platform::process::Environment& environment);

// The wording of console calls, by the service they name.
inline constexpr service::FailureTexts service_texts = service::write_call_texts("Service is unavailable: {}");
inline constexpr service::FailureTexts area_service_texts = service::write_call_texts("Area service is unavailable: {}");
inline constexpr service::FailureTexts distributed_texts =
    service::write_call_texts("Distributed worker service is unavailable: {}");

// A client for one request to the controller at `base`, sending `pairing_code` on the calls that take it.
std::expected<service::ControllerClient, Error> console_controller(const std::string& base,
                                                                   std::optional<std::string> pairing_code = {});

}  // namespace garvik::console
