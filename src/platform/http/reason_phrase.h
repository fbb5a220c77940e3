#pragma once
// Standard reason phrases of HTTP status codes, from our own table (the peer's phrase is never trusted or shown).

#include <cstdint>
#include <string>
#include <string_view>

namespace garvik::platform::http {

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view reason_phrase(std::uint16_t status);

// A status as error texts print it: "404 Not Found", or just "599" without a phrase.
std::string status_text(std::uint16_t status);

// The error text of a status the caller treats as a failure: "HTTP 503 Service Unavailable".
std::string status_error_text(std::uint16_t status);

}  // namespace garvik::platform::http
