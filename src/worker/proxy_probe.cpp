/*
 * Opens or closes the shared gate by the answer to a request sent through the download proxy, on a
 * thread of its own. The thread loops until the end flag is set, which cuts short a running
 * request or wait. If no client can be built, it opens the gate once and ends, so leasing is then
 * never held back.
 */
#include "worker/proxy_probe.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/connectivity_check.h"
#include "platform/http/client.h"
#include "platform/http/reason_phrase.h"
#include "platform/process/environment.h"
#include "platform/sync/clock.h"

namespace garvik::worker {

namespace {

constexpr auto probe_period = std::chrono::seconds(20);

}  // namespace

// The gate closes before the thread starts; the other order could overwrite the thread's first
// verdict. The thread keeps references to the gate and output, so both must outlive the probe.
ProxyProbe::ProxyProbe(std::string proxy_url, ProxyGate& gate, const platform::sync::CancelFlag& stop, Output& output)
    : proxy_url_(std::move(proxy_url)),
      check_url_(core::connectivity_check_url(platform::process::process_environment())),
      end_(stop.linked()) {
  gate.close(fmt::format("checking whether download proxy {} reaches the internet ({})", proxy_url_, check_url_));
  thread_ = std::thread([this, &gate, &output] { run(gate, output); });
}

ProxyProbe::~ProxyProbe() {
  // Must come before the join, which would otherwise wait on a loop that has no reason to end.
  end_.set();
  thread_.join();
}

void ProxyProbe::run(ProxyGate& gate, Output& output) {
  platform::http::ClientOptions options;
  options.proxy = platform::http::Proxy::url(proxy_url_);
  options.connect_timeout = std::chrono::seconds(8);
  options.total_timeout = std::chrono::seconds(12);
  auto client = platform::http::Client::build(options);
  if (!client) {
    output.err(fmt::format("connectivity probe disabled ({}); treating the proxy as always online",
                           client.error().context("failed to build the connectivity probe client").message()));
    gate.open();
    return;
  }
  output.out(fmt::format("connectivity check of download proxy {}: {} (GARVIK_CONNECTIVITY_CHECK_URL)", proxy_url_,
                         check_url_));
  std::optional<bool> last;
  while (!end_.is_set()) {
    auto request = platform::http::Request::get(check_url_);
    request.max_body_bytes = 64 * 1024;
    const auto reply = client->send(request, end_);
    // A request cut short by the end flag looks like a failed check; returning here keeps it from
    // being printed or closing the gate.
    if (end_.is_set()) return;
    const bool reachable = reply && reply->status >= 200 && reply->status <= 299;
    // Empty at first, so the first check always prints; answers 204, 204, 503 print on the first
    // and third.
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
    if (reachable) {
      gate.open();
    } else {
      const std::string outcome =
          reply ? fmt::format("answered {} through it", platform::http::status_text(reply->status))
                : fmt::format("failed through it: {}", reply.error().message());
      // Set on every failed check, not only on a change, so the reason follows the latest failure,
      // say from a 503 to a timeout.
      gate.close(fmt::format("download proxy {} has no internet: the connectivity check {} "
                             "(GARVIK_CONNECTIVITY_CHECK_URL) {}",
                             proxy_url_, check_url_, outcome));
    }
    (void)platform::sync::sleep_or_cancel(probe_period, end_);
  }
}

}  // namespace garvik::worker
