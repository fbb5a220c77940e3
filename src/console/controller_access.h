#pragma once
// How console commands talk to the controller service: the pairing code a write call needs, and the JSON requests
// themselves. Each request builds its own proxy-less client (10 s per request); a request that gets no reply is
// reported with the caller's "... is unavailable: {}" text, a reply outside 2xx or not JSON by the shared reply
// reader. Only the workers write calls send the pairing code, and only to a controller off this machine.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/process/environment.h"

namespace garvik::console {

namespace json = platform::json;

// Whether the URL's host is loopback (localhost, 127.0.0.0/8, ::1). A text that is no URL is not local.
bool is_local_service_url(std::string_view url);

// None for a local controller (config.json is not read); else config.json's trimmed pairing code, the load error
// of a broken config.json, or the "config set pairing-code" refusal.
std::expected<std::optional<std::string>, Error> require_pairing_code(
    std::string_view url, const platform::process::Environment& environment);

// GET; "Service is unavailable: {}" without a reply.
std::expected<json::Value, Error> service_get_json(const std::string& url);

// POST of a compact JSON body; "Service is unavailable: {}" without a reply.
std::expected<json::Value, Error> service_post_json(const std::string& url, const json::Value& body);

// POST with an optional JSON body and the pairing header when a code is given; `unavailable` names the service in
// the "{} is unavailable: {}" error of a request without a reply.
std::expected<json::Value, Error> service_write(const std::string& url, const std::optional<json::Value>& body,
                                                const std::optional<std::string>& pairing_code,
                                                std::string_view unavailable);

}  // namespace garvik::console
