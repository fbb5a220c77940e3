#include "service/service_client.h"

#include <fmt/format.h>

#include "platform/http/reason_phrase.h"
#include "platform/json/reader.h"
#include "platform/text/utf8.h"

namespace garvik::service {

namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// Far above any error text a controller means to show, far below what would flood a reply.
constexpr std::size_t shown_body_limit = 4096;
constexpr std::string_view pairing_mask = "********";

std::expected<http::Client, Error> build(std::chrono::milliseconds total) {
  http::ClientOptions options;
  options.proxy = http::Proxy::none();
  options.total_timeout = total;
  return http::Client::build(options);
}

}  // namespace

std::expected<http::Client, Error> service_http_client() {
  auto client = build(10s);
  if (!client) return std::unexpected(Error(fmt::format("Failed to build service HTTP client: {}", client.error().message())));
  return client;
}

std::expected<http::Client, Error> probe_http_client() { return build(6s); }

std::string controller_status_text(std::uint16_t status) {
  const std::string_view phrase = http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

std::string shown_reply_body(std::string_view body, const std::optional<std::string>& pairing_code) {
  std::string text = platform::text::to_valid_utf8(body);
  if (pairing_code && !pairing_code->empty()) {
    for (auto at = text.find(*pairing_code); at != std::string::npos; at = text.find(*pairing_code, at)) {
      text.replace(at, pairing_code->size(), pairing_mask);
      at += pairing_mask.size();
    }
  }
  if (text.size() > shown_body_limit) {
    std::size_t cut = shown_body_limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
    text = fmt::format("{}… ({} bytes)", text.substr(0, cut), body.size());
  }
  return text;
}

std::expected<platform::json::Value, Error> read_service_reply(const http::Response& response,
                                                               const std::optional<std::string>& pairing_code) {
  const std::string text = response.text();
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(Error(fmt::format("Service returned {}: {}", controller_status_text(response.status),
                                             shown_reply_body(text, pairing_code))));
  }
  auto value = platform::json::parse_value(text);
  if (!value) return std::unexpected(Error(fmt::format("Service response is invalid: {}", value.error().message())));
  return value;
}

const platform::sync::CancelFlag& never_cancelled() {
  static const platform::sync::CancelFlag flag;
  return flag;
}

}  // namespace garvik::service
