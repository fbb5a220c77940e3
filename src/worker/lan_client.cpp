#include "worker/lan_client.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service/service_client.h"
#include "service/service_url.h"
#include "worker/metrics.h"

namespace garvik::worker {

namespace {
constexpr std::string_view probe_path = "/v1/distributed/channel-probe?bytes={}&sample={}";
constexpr std::uint64_t probe_bytes = 8388608;
constexpr std::size_t probe_minimum_bytes = 65536;

// The controller's answer to a wrong code: 403 with the error "invalid_pairing_code".
bool refuses_pairing_code(const http::Response& reply) {
  if (reply.status != 403) return false;
  const auto body = nlohmann::json::parse(reply.text(), nullptr, false);
  return body.is_object() && body.value("error", nlohmann::json()) == "invalid_pairing_code";
}
}  // namespace

std::expected<http::Client, Error> build_lan_http_client(const ControllerLimits& limits) {
  http::ClientOptions options;
  options.proxy = http::Proxy::none();
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = limits.request_timeout;
  options.stall_timeout = limits.stall_timeout;
  options.stall_bytes_per_second = limits.stall_bytes_per_second;
  options.max_body_bytes = limits.max_reply_bytes;
  return http::Client::build(options);
}

std::chrono::milliseconds transfer_timeout(const http::Client& client, std::size_t body_bytes) {
  constexpr std::size_t floor_bytes_per_second = 64 * 1024;
  const auto base = client.options().total_timeout.value_or(ControllerLimits{}.request_timeout);
  return base + std::chrono::milliseconds(body_bytes / floor_bytes_per_second * 1000);
}

std::expected<void, Error> check_server_reply(const http::Response& reply) {
  if (reply.status >= 200 && reply.status <= 299) return {};
  return std::unexpected(Error(fmt::format("server returned {}: {}", service::controller_status_text(reply.status), reply.text())));
}

http::Request json_post(std::string url, std::string body, std::string_view node_token) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  if (!node_token.empty()) request.headers.push_back({std::string(node_token_header), std::string(node_token)});
  request.headers.push_back({"content-type", "application/json"});
  return request;
}

std::uint64_t channel_rate(std::size_t bytes, double seconds) {
  return saturate_to_u64(static_cast<double>(bytes) / std::max(seconds, 0.001));
}

std::optional<std::uint64_t> probe_channel(const http::Client& client, std::string_view server) {
  std::uint64_t best = 0;
  for (int sample = 0; sample < 2; ++sample) {
    const auto started = std::chrono::steady_clock::now();
    auto request = http::Request::get(service::join_service_url(server, fmt::format(fmt::runtime(probe_path), probe_bytes, sample)));
    request.max_body_bytes = probe_bytes * 2;
    request.total_timeout = transfer_timeout(client, probe_bytes);
    auto reply = client.send(request);
    if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
    if (reply->body.size() < probe_minimum_bytes) return std::nullopt;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    best = std::max(best, channel_rate(reply->body.size(), elapsed.count()));
  }
  return best;
}

std::string format_channel_text(std::optional<std::uint64_t> bytes_per_second) {
  if (!bytes_per_second) return "not measured";
  return fmt::format("{:.1f} Mbps", static_cast<double>(*bytes_per_second) * 8.0 / 1'000'000.0);
}

std::expected<protocol::RegisterResponse, Error> register_worker(const http::Client& client, std::string_view server,
                                                                 std::string_view pairing_code, std::string_view name,
                                                                 std::uint32_t slots,
                                                                 std::optional<std::uint64_t> channel) {
  protocol::RegisterRequest request;
  request.pairing_code = pairing_code;
  request.name = name;
  request.capacity.max_workers = std::max<std::uint32_t>(slots, 1);
  request.capacity.max_bytes_per_second = channel;
  const auto sent =
      client.send(json_post(service::join_service_url(server, "/v1/distributed/workers/register"), json::write_compact(request)));
  auto reply = read_server_reply<protocol::RegisterResponse>(sent, "failed to register worker");
  if (!reply && sent && refuses_pairing_code(*sent)) {
    return std::unexpected(std::move(reply.error())
                               .context(fmt::format("the controller refused the pairing code; check --pairing-code or {}",
                                                    service::pairing_code_variable)));
  }
  return reply;
}

}  // namespace garvik::worker
