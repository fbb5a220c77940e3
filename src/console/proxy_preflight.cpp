/*
 * Settles which proxy URL a job gets, or why it gets none, by going through the cases in a fixed
 * order: loopback endpoints, no port, port zero, a provider that needs no probe, and last two real
 * requests. Both requests go through one client bound to the proxy, and the first failure ends the
 * check with an error that the caller receives. A line is printed only for a skip or a pass, so a
 * failure leaves the output untouched.
 */
#include "console/proxy_preflight.h"

#include <algorithm>
#include <chrono>
#include <span>

#include <fmt/format.h>

#include "core/connectivity_check.h"
#include "core/streetview_request.h"
#include "core/streetview_tiles.h"
#include "platform/http/client.h"
#include "platform/http/reason_phrase.h"
#include "platform/image/decode.h"
#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

namespace garvik::console {

namespace {

namespace http = platform::http;
using platform::text::ascii_lower;

// A tile every Street View endpoint serves; zoom 0 keeps the probe small.
constexpr const char* probe_panoid = "XoqMpBltkgKHqLEhej0Rsg";

// The host of an absolute URL, lower-cased and without IPv6 brackets; none when the text has no scheme or host.
std::optional<std::string> url_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (char c : url.substr(0, scheme_end)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // Cut the path and query off before looking for '@' or ':', since both may occur there without
  // belonging to the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User information ends at the last '@': "user:pw@localhost:1" leaves "localhost:1".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  // An IPv6 address contains colons itself, so its end is the bracket and not the first colon.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return ascii_lower(host);
}

bool template_on_loopback(const platform::process::Environment& environment, std::string_view name) {
  auto value = environment.get(name);
  if (!value || !platform::text::is_valid_utf8(*value)) return false;
  auto host = url_host(platform::text::trim(*value));
  return host && (*host == "127.0.0.1" || *host == "::1" || *host == "localhost");
}

// A status without a known phrase still yields a full text: 599 becomes "599 <unknown status
// code>".
std::string status_with_phrase(std::uint16_t status) {
  const auto phrase = http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// One probe request; `what` names its target in the messages.
std::expected<http::Response, Error> probe(const http::Client& client, const std::string& proxy_url,
                                           http::Request request, std::string_view what) {
  // No response at all: the transport error stays as the cause beneath the message that names
  // proxy and target.
  auto response = client.send(request);
  if (!response) {
    return std::unexpected(std::move(response.error()).context(fmt::format("proxy {} could not reach {}", proxy_url, what)));
  }
  // Must come before the range test, which would otherwise report 407 as the target's answer
  // although it is the proxy that asks for credentials.
  if (response->status == 407) return std::unexpected(Error(fmt::format("proxy {} requires authentication", proxy_url)));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(Error(fmt::format("proxy {} reached {}, but it returned HTTP {}", proxy_url, what,
                                             status_with_phrase(response->status))));
  }
  return response;
}

}  // namespace

bool uses_loopback_benchmark_endpoints(const platform::process::Environment& environment) {
  return template_on_loopback(environment, "GARVIK_PHOTO_META_URL_TEMPLATE") &&
         template_on_loopback(environment, "GARVIK_TILE_URL_TEMPLATE");
}

std::expected<std::optional<std::string>, Error> proxy_preflight(const PreflightOptions& options,
                                                                const platform::process::Environment& environment,
                                                                std::ostream& out) {
  // Comes before the port is looked at, so even port 0 is accepted when both endpoints are on
  // loopback.
  if (uses_loopback_benchmark_endpoints(environment)) {
    out << "proxy preflight skipped for loopback benchmark endpoints\n";
    return std::nullopt;
  }
  if (!options.proxy_port) return std::nullopt;
  if (*options.proxy_port == 0) return std::unexpected(Error("proxy port must be between 1 and 65535"));
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", *options.proxy_port);
  // This provider passes on a valid port alone; no request is sent through the proxy.
  if (options.provider == "mapillary") {
    out << "proxy preflight passed: " << proxy_url << "\n" << std::flush;
    return proxy_url;
  }

  // Keeps the job's timeout within 5 to 30 seconds: 1 becomes 5, 20 stays, 60 becomes 30.
  const auto limit = std::chrono::seconds(std::clamp<std::uint64_t>(options.timeout_secs, 5, 30));
  http::ClientOptions client_options;
  client_options.proxy = http::Proxy::url(proxy_url);
  client_options.total_timeout = limit;
  client_options.connect_timeout = limit;
  auto client = http::Client::build(client_options);
  if (!client) return std::unexpected(std::move(client.error()).context("failed to build proxy preflight client"));

  const std::string check_url = core::connectivity_check_url(environment);
  if (auto reached = probe(*client, proxy_url, http::Request::get(check_url), "Google connectivity check");
      !reached) {
    return std::unexpected(std::move(reached.error()));
  }
  auto tile = probe(*client, proxy_url,
                    http::Request::get(core::tile_url(probe_panoid, 0, 0, 0, environment), core::default_request_headers()),
                    "a real Street View tile");
  if (!tile) return std::unexpected(std::move(tile.error()));
  const auto& body = tile->body;
  // A 2xx status is not enough, since a block page can come with 200 as well; only a body that
  // decodes proves that a tile arrived.
  if (auto image = platform::image::decode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      !image) {
    return std::unexpected(std::move(image.error()).context("Street View proxy probe did not return a decodable image"));
  }
  out << "proxy preflight passed: " << proxy_url << "\n" << std::flush;
  return proxy_url;
}

}  // namespace garvik::console
