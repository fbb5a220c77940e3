#pragma once
// What the Street View metadata and tile requests share: the URL template rule, the request headers and the
// request loop.
//
// Request loop: the policy's attempts, each starting with a cancel check and sending a GET with fresh default
// headers. A 4xx other than 408 and 429 is final at once. A transport error, 408, 429 or 5xx fails the attempt; any
// other status hands the body to the caller, who accepts it or names why the attempt failed. Every failed attempt,
// the last included, is followed by a back-off wait that the cancel flag can end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/retry_policy.h"
#include "platform/http/client.h"
#include "platform/process/environment.h"
#include "platform/sync/cancel_flag.h"
#include "platform/sync/clock.h"

namespace garvik::core {

// The seams of a request: where settings come from and what the back-off sleeps on.
struct FetchContext {
  const platform::process::Environment* environment = &platform::process::process_environment();
  const platform::sync::Clock* clock = &platform::sync::system_clock();
};

// Replaces every "{name}" of each pair, in list order, by its value; other braces stay. Nothing is escaped.
std::string render_url_template(std::string_view url_template,
                                const std::vector<std::pair<std::string_view, std::string>>& values);

// The variable's value when it is set, valid UTF-8 and not blank; untrimmed.
std::optional<std::string> url_template_setting(const platform::process::Environment& environment,
                                                std::string_view name);

// User-Agent (one of two browser texts, picked at random per call), Accept and Accept-Language.
platform::http::Headers default_request_headers();

struct RetryOutcome {
  enum class Kind {
    accepted,      // the caller took a body
    final_status,  // a 4xx other than 408 and 429; `status` holds it
    cancelled,
    exhausted,  // every attempt failed; `error` is the last failure's text
  };
  Kind kind = Kind::exhausted;
  std::uint16_t status = 0;
  std::string error;
};

// Takes a response whose status was neither final nor retried: none accepts it, a text fails the attempt.
using AcceptBody = std::function<std::optional<std::string>(platform::http::Response&)>;

// The policy of a Street View request: `attempts_setting` tries `backoff_base_ms` apart, waiting after the last.
RetryPolicy streetview_retry_policy(std::uint32_t attempts_setting, std::uint64_t backoff_base_ms,
                                    const FetchContext& context);

RetryOutcome get_with_retries(const platform::http::Client& client, const std::string& url, const RetryPolicy& policy,
                              std::size_t max_body_bytes, const platform::sync::CancelFlag& cancel,
                              const AcceptBody& accept);

}  // namespace garvik::core
