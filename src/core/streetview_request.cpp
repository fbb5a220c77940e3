#include "core/streetview_request.h"

#include <algorithm>
#include <random>

#include "platform/http/reason_phrase.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace {

std::mt19937_64& thread_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

}  // namespace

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
  const std::string_view agent = agents[std::uniform_int_distribution<int>(0, 1)(thread_random())];
  return {
      {"User-Agent", std::string(agent)},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
  };
}

std::chrono::milliseconds retry_backoff(std::uint64_t base_ms, std::uint32_t attempt) {
  const std::uint64_t jitter = std::uniform_int_distribution<std::uint64_t>(0, base_ms / 2)(thread_random());
  return std::chrono::milliseconds(base_ms * (std::uint64_t{attempt} + 1) + jitter);
}

RetryOutcome get_with_retries(const platform::http::Client& client, const std::string& url, const RetryPolicy& policy,
                              const platform::sync::CancelFlag& cancel, const FetchContext& context,
                              const AcceptBody& accept) {
  using Kind = RetryOutcome::Kind;
  const std::uint32_t attempts = std::max<std::uint32_t>(policy.attempts_setting, 1);
  std::string last_error;
  for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if (cancel.is_set()) return {Kind::cancelled, 0, {}};

    platform::http::Request request = platform::http::Request::get(url, default_request_headers());
    request.max_body_bytes = policy.max_body_bytes;
    auto response = client.send(request, cancel);
    if (!response) {
      if (platform::sync::is_cancelled(response.error())) return {Kind::cancelled, 0, {}};
      last_error = response.error().message();
    } else if (const std::uint16_t status = response->status;
               status >= 400 && status <= 499 && status != 408 && status != 429) {
      return {Kind::final_status, status, {}};
    } else if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
      last_error = platform::http::status_error_text(status);
    } else if (std::optional<std::string> rejected = accept(*response)) {
      last_error = std::move(*rejected);
    } else {
      return {Kind::accepted, status, {}};
    }

    if (!context.clock->sleep_or_cancel(retry_backoff(policy.backoff_base_ms, attempt), cancel)) {
      return {Kind::cancelled, 0, {}};
    }
  }
  return {Kind::exhausted, 0, std::move(last_error)};
}

}  // namespace garvik::core
