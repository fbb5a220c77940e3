/*
 * Accepts proxy requests on a local server and replays the permitted ones through its own HTTP
 * client. start() builds the client first and then the server, whose callback leads to handle().
 * That method refuses or records the request, rebuilds it without connection-level headers, sends
 * it on and copies the answer back. The counter and target list are written by handlers and read
 * by tests, so both sides take mutex_.
 */
#include "tests/support/fake_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace garvik::testing {

namespace http = platform::http;

namespace {

constexpr std::size_t max_targets = 10000;

// Compares in lower case because header names are case-insensitive. Host and Content-Length are on
// the list as well, since they describe the original message and not the one rebuilt here.
bool hop_by_hop(std::string_view name) {
  static constexpr std::array<std::string_view, 10> names = {
      "connection", "proxy-connection", "keep-alive", "proxy-authorization", "te", "trailer",
      "transfer-encoding", "upgrade", "host", "content-length"};
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::find(names, lower) != names.end();
}

// Only loopback destinations: the proxy must never become a way out of the machine.
bool loopback_target(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  std::string_view authority = url.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  // Checked before the cut at ':', which would shorten "[::1]:8080" to "[".
  if (authority.starts_with("[::1]")) return true;
  const std::string_view host = authority.substr(0, authority.find(':'));
  return host == "localhost" || host.starts_with("127.");
}

http::ServerResponse reply(std::uint16_t status, std::string body) {
  http::ServerResponse out;
  out.status = status;
  out.body = std::move(body);
  return out;
}

}  // namespace

std::unique_ptr<FakeProxy> FakeProxy::start(std::uint16_t port) {
  std::unique_ptr<FakeProxy> proxy(new FakeProxy());
  http::ClientOptions options;
  // Forwards go straight to their destination; a proxy setting that pointed back here would make a
  // request loop.
  options.proxy = http::Proxy::none();
  options.total_timeout = std::chrono::seconds(60);
  auto client = http::Client::build(options);
  if (!client) return nullptr;
  proxy->client_ = std::move(*client);
  http::ServerOptions server_options;
  server_options.port = port;
  // The callback keeps a plain pointer, which stays valid when the unique_ptr is moved to the
  // caller because the object itself does not move.
  FakeProxy* raw = proxy.get();
  auto server = http::Server::start(server_options, [raw](const http::ServerRequest& request) {
    return raw->handle(request);
  });
  if (!server) return nullptr;
  proxy->server_ = std::move(*server);
  return proxy;
}

FakeProxy::~FakeProxy() {
  // server_ is null when start() gave up early. Stopping comes first because handlers use the
  // client, mutex and list that are destroyed after this body.
  if (server_) server_->stop();
}

std::string FakeProxy::url() const { return server_->url(); }

std::size_t FakeProxy::forwarded() const {
  std::lock_guard lock(mutex_);
  return forwarded_;
}

std::vector<std::string> FakeProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

http::ServerResponse FakeProxy::handle(const http::ServerRequest& request) {
  if (request.method == "CONNECT") return reply(405, "fake proxy does not tunnel");
  if (!loopback_target(request.target)) return reply(403, "fake proxy only forwards to loopback http targets");
  {
    // Counted before sending, so a request that ends in 502 is included while the refusals above
    // are not. The lock ends with this block, so a slow destination does not hold up forwarded()
    // or targets().
    std::lock_guard lock(mutex_);
    ++forwarded_;
    if (targets_.size() < max_targets) targets_.push_back(request.target);
  }

  http::Request forward;
  forward.method = request.method;
  forward.url = request.target;
  forward.body = request.body;
  for (const auto& header : request.headers) {
    if (!hop_by_hop(header.name)) forward.headers.push_back(header);
  }
  forward.headers.push_back({"Via", "1.1 fake-proxy"});
  auto answer = client_->send(forward, server_->stopping());
  if (!answer) return reply(502, fmt::format("fake proxy: {}", answer.error().message()));

  http::ServerResponse out;
  out.status = answer->status;
  out.body = std::move(answer->body);
  for (auto& header : answer->headers) {
    if (!hop_by_hop(header.name)) out.headers.push_back(std::move(header));
  }
  return out;
}

}  // namespace garvik::testing
