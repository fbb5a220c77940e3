#include "worker/proxy_probe.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/connectivity_check.h"
#include "platform/http/client.h"
#include "platform/process/environment.h"
#include "platform/sync/clock.h"

namespace garvik::worker {

namespace {

constexpr auto probe_period = std::chrono::seconds(20);

}  // namespace

ProxyProbe::ProxyProbe(std::string proxy_url, std::atomic<bool>& online, const platform::sync::CancelFlag& stop,
                       Output& output)
    : proxy_url_(std::move(proxy_url)), end_(stop.linked()), thread_([this, &online, &output] { run(online, output); }) {}

ProxyProbe::~ProxyProbe() {
  end_.set();
  thread_.join();
}

void ProxyProbe::run(std::atomic<bool>& online, Output& output) {
  platform::http::ClientOptions options;
  options.proxy = platform::http::Proxy::url(proxy_url_);
  options.connect_timeout = std::chrono::seconds(8);
  options.total_timeout = std::chrono::seconds(12);
  auto client = platform::http::Client::build(options);
  if (!client) {
    output.err(fmt::format("connectivity probe disabled ({}); treating the proxy as always online",
                           client.error().context("failed to build the connectivity probe client").message()));
    online = true;
    return;
  }
  const std::string url = core::connectivity_check_url(platform::process::process_environment());
  std::optional<bool> last;
  while (!end_.is_set()) {
    auto request = platform::http::Request::get(url);
    request.max_body_bytes = 64 * 1024;
    const auto reply = client->send(request, end_);
    if (end_.is_set()) return;
    const bool reachable = reply && reply->status >= 200 && reply->status <= 299;
    if (last != reachable) {
      if (reachable) {
        output.out(fmt::format("proxy preflight passed: {}", proxy_url_));
        output.out(fmt::format("download proxy {} is reachable - leasing tasks", proxy_url_));
      } else {
        output.err(fmt::format("download proxy {} has no internet - pausing task leasing (worker keeps the connection)",
                               proxy_url_));
      }
      last = reachable;
    }
    online = reachable;
    (void)platform::sync::sleep_or_cancel(probe_period, end_);
  }
}

}  // namespace garvik::worker
