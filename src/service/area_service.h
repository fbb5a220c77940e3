#pragma once
// The area-job side of the controller service API as garvik calls it: one client profile without any proxy and
// without an overall time-out (a large area result may take long to arrive), and the reading of every area reply:
// a 2xx body parsed as JSON, anything else an error naming the status and the body.

#include <expected>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "service/service_client.h"

namespace garvik::service {

// No proxy, explicit or from the environment; no overall time-out, but a 10 s connect time-out, and a transfer that
// stays below one byte a second for 120 s is given up.
std::expected<platform::http::Client, Error> area_service_http_client();

// The wording of area calls, with the caller's text for a call that got no reply: "Area metadata server returned
// {status}: {body}" for a status outside 200..299, the parser's own text for a body that is not JSON.
constexpr FailureTexts area_reply_texts(fmt::format_string<std::string> unavailable) {
  return {unavailable, "Area metadata server returned {}: {}", "{}"};
}

// A reply read with area_reply_texts.
std::expected<platform::json::Value, Error> read_area_service_reply(const platform::http::Response& reply);

// "{base}/v1/area/jobs/{job id}{rest}" for a normalised base and a checked job id.
std::string area_job_url(std::string_view base, std::string_view job_id, std::string_view rest = "");

}  // namespace garvik::service
