#pragma once
// The worker's side of talking to the controller service: the LAN client profile (never through a proxy), the
// channel measurement and the registration. Every request goes through the controller client of src/service/.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/client.h"
#include "protocol/worker_records.h"
#include "service/service_client.h"

namespace garvik::worker {

namespace http = platform::http;
namespace json = platform::json;

using service::node_token_header;

// What the worker allows the controller. A controller's replies are small JSON records (the largest, a lease, one
// task's settings), so anything near the cap is a broken or hostile controller, and every lane may hold one reply
// at a time. Time-outs keep a controller that stops answering, or answers a byte now and then, from holding a lane.
struct ControllerLimits {
  std::size_t max_reply_bytes = std::size_t{1} << 20;
  // For a whole request with a small body; see upload_timeout for larger ones.
  std::chrono::milliseconds request_timeout{60'000};
  // Slower than `stall_bytes_per_second` for this long, in either direction, ends a request.
  std::chrono::seconds stall_timeout{15};
  std::size_t stall_bytes_per_second = 1024;
};

// No proxy (configured or from the environment), 10 s to connect, the limits above.
std::expected<http::Client, Error> build_lan_http_client(const ControllerLimits& limits = {});

// The total time-out for moving `body_bytes` (up or down) through the LAN client: its own time-out plus the body's
// time at 64 KiB/s, so a large file on a slow network is not cut off, while a stalled one still is (by the stall
// time-out).
std::chrono::milliseconds transfer_timeout(const http::Client& client, std::size_t body_bytes);

// Bytes per second, the better of two samples; none when any sample fails or brings fewer than 65536 bytes.
std::optional<std::uint64_t> probe_channel(const http::Client& client, std::string_view server);

// The rate of one sample, `bytes` over `seconds` (at least 1 ms), truncated and saturated.
std::uint64_t channel_rate(std::size_t bytes, double seconds);

// "134.2 Mbps", or "not measured".
std::string format_channel_text(std::optional<std::uint64_t> bytes_per_second);

// One registration attempt; `slots` 0 is announced as 1.
std::expected<protocol::RegisterResponse, Error> register_worker(const http::Client& client, std::string_view server,
                                                                 std::string_view pairing_code, std::string_view name,
                                                                 std::uint32_t slots,
                                                                 std::optional<std::uint64_t> channel);

}  // namespace garvik::worker
