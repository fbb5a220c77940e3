/*
 * Sets up the worker's HTTP client for the controller and makes the calls that come before lane
 * work: two timed downloads to measure the channel, then the registration that announces the
 * result. The client from build_lan_http_client is passed to the other calls, and its own total
 * time-out is the base that transfer_timeout adds to. A failed measurement does not block
 * registration; the rate is then sent as absent.
 */
#include "worker/lan_client.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "service/service_url.h"
#include "worker/metrics.h"

namespace garvik::worker {

namespace {
constexpr std::uint64_t probe_bytes = 8388608;
constexpr std::size_t probe_minimum_bytes = 65536;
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
  // The division comes first and drops the rest: bodies under 65536 bytes add nothing, 100000
  // bytes add 1 s, and the 8388608 bytes of a probe add 128 s to the usual 60 s.
  return base + std::chrono::milliseconds(body_bytes / floor_bytes_per_second * 1000);
}

std::uint64_t channel_rate(std::size_t bytes, double seconds) {
  // The floor of 1 ms keeps a time of zero from dividing by zero: 8388608 bytes in 0.5 s give
  // 16777216, and 65536 bytes in 0 s give 65536000.
  return saturate_to_u64(static_cast<double>(bytes) / std::max(seconds, 0.001));
}

std::optional<std::uint64_t> probe_channel(const http::Client& client, std::string_view server) {
  // Any failure leaves the channel unmeasured; its wording is never shown.
  constexpr service::FailureTexts unshown{"{}", "{}", "{}"};
  const service::ControllerClient controller(client, std::string(server));
  std::uint64_t best = 0;
  for (int sample = 0; sample < 2; ++sample) {
    // The clock starts before the request, so waiting for the reply to begin counts towards the
    // time.
    const auto started = std::chrono::steady_clock::now();
    auto received = controller.channel_probe({.bytes = probe_bytes,
                                              .sample = sample,
                                              .max_body_bytes = probe_bytes * 2,
                                              .total_timeout = transfer_timeout(client, probe_bytes)},
                                             unshown);
    if (!received || *received < probe_minimum_bytes) return std::nullopt;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    best = std::max(best, channel_rate(*received, elapsed.count()));
  }
  return best;
}

std::string format_channel_text(std::optional<std::uint64_t> bytes_per_second) {
  if (!bytes_per_second) return "not measured";
  // Bytes become bits and millions are decimal: 16777216 bytes per second read as 134.2 Mbps.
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
  const service::ControllerClient controller(client, std::string(server));
  return controller.register_worker(
      request, "failed to register worker",
      fmt::format("the controller refused the pairing code; check --pairing-code or {}", service::pairing_code_variable));
}

}  // namespace garvik::worker
