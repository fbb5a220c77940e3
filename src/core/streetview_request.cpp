/*
 * Builds URLs from templates, picks request headers and repeats a GET until it is accepted,
 * refused for good, cancelled or out of attempts. The retry policy runs the attempts, while the
 * loop here sorts each response into an outcome that ends the run or a failure whose text is kept.
 * The caller's callback judges the body inside the attempt, so an unusable body is requested again
 * like a failed request.
 */
#include "core/streetview_request.h"

#include <algorithm>
#include <random>

#include "platform/http/reason_phrase.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace {

// One generator per thread, seeded on that thread's first call, so concurrent requests need no
// lock.
std::mt19937_64& thread_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

}  // namespace

// Each pair makes a pass over the text left by the pairs before it, so a placeholder inside an
// inserted value is replaced too if its pair comes later: with a as "{b}" and b as "7", "{a}-{b}"
// becomes "{b}-{b}" and then "7-7". Within a pass inserted text is not searched again, so a value
// holding its own placeholder cannot loop.
std::string render_url_template(std::string_view url_template,
                                const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string text(url_template);
  for (const auto& [name, value] : values) {
    const std::string placeholder = "{" + std::string(name) + "}";
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
      replaced.append(text, from, at - from);
      replaced.append(value);
    }
    replaced.append(text, from);
    text = std::move(replaced);
  }
  return text;
}

std::optional<std::string> url_template_setting(const platform::process::Environment& environment,
                                                std::string_view name) {
  std::optional<std::string> value = environment.get(name);
  if (!value || !platform::text::is_valid_utf8(*value) || platform::text::is_blank(*value)) return std::nullopt;
  return value;
}

platform::http::Headers default_request_headers() {
  static constexpr std::string_view agents[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/133.0 Safari/537.36",
      "Mozilla/5.0 (X11; Linux x86_64) Firefox/131.0",
  };
  // Both bounds are inclusive, so they must follow the number of entries in the list above.
  const std::string_view agent = agents[std::uniform_int_distribution<int>(0, 1)(thread_random())];
  return {
      {"User-Agent", std::string(agent)},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
  };
}

RetryPolicy streetview_retry_policy(std::uint32_t attempts_setting, std::uint64_t backoff_base_ms,
                                    const FetchContext& context) {
  return RetryPolicy(attempts_setting, backoff_base_ms, RetryPolicy::LastWait::back_off, *context.clock);
}

RetryOutcome get_with_retries(const platform::http::Client& client, const std::string& url, const RetryPolicy& policy,
                              std::size_t max_body_bytes, const platform::sync::CancelFlag& cancel,
                              const AcceptBody& accept) {
  using Kind = RetryOutcome::Kind;
  std::string last_error;
  return policy.run(
      cancel,
      [&](std::uint32_t, bool) -> std::optional<RetryOutcome> {
        if (cancel.is_set()) return RetryOutcome{Kind::cancelled, 0, {}};
        platform::http::Request request = platform::http::Request::get(url, default_request_headers());
        request.max_body_bytes = max_body_bytes;
        auto response = client.send(request, cancel);
        if (!response) {
          // A cancelled send also arrives as an error and must be told apart here, or it would
          // count as a failed attempt.
          if (platform::sync::is_cancelled(response.error())) return RetryOutcome{Kind::cancelled, 0, {}};
          last_error = response.error().message();
        } else if (const std::uint16_t status = response->status;
                   status >= 400 && status <= 499 && !RetryPolicy::retried_status(status)) {
          return RetryOutcome{Kind::final_status, status, {}};
        } else if (RetryPolicy::retried_status(status)) {
          last_error = platform::http::status_error_text(status);
        } else if (std::optional<std::string> rejected = accept(*response)) {
          last_error = std::move(*rejected);
        } else {
          return RetryOutcome{Kind::accepted, status, {}};
        }
        // No outcome means a failed attempt; every path to this point has set last_error, which an
        // exhausted run reports.
        return std::nullopt;
      },
      [] { return RetryOutcome{Kind::cancelled, 0, {}}; },
      [&] { return RetryOutcome{Kind::exhausted, 0, std::move(last_error)}; });
}

}  // namespace garvik::core
