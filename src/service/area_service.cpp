#include "service/area_service.h"

#include <fmt/format.h>

namespace garvik::service {

namespace http = platform::http;

namespace {

// Area results can be far larger than the client's usual cap.
constexpr std::size_t max_area_reply_bytes = std::size_t{2} << 30;

}  // namespace

std::expected<http::Client, Error> area_service_http_client() {
  http::ClientOptions options;
  options.proxy = http::Proxy::none();
  options.max_body_bytes = max_area_reply_bytes;
  // No overall time-out, but neither a connect nor a transfer that has stopped moving may hold a command for ever.
  options.connect_timeout = std::chrono::seconds(10);
  options.stall_timeout = std::chrono::seconds(120);
  return http::Client::build(options);
}

std::expected<platform::json::Value, Error> read_area_service_reply(const http::Response& reply) {
  return read_controller_reply(reply, area_reply_texts(""), std::nullopt);
}

std::string area_job_url(std::string_view base, std::string_view job_id, std::string_view rest) {
  return fmt::format("{}/v1/area/jobs/{}{}", base, job_id, rest);
}

}  // namespace garvik::service
