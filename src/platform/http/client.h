#pragma once
// Client: the one HTTP client of every program, over libcurl. A Client is a cheap handle: copies share one
// connection pool, so connections are reused across threads. Each request runs on the thread that sends it, on a
// connection taken from the pool and given back when the response is in; no other thread stands between the caller
// and the socket, so a request costs no hand-off between threads on the way out or back.
//
// Every client also trusts the CA bundle named by GARVIK_CA_FILE, in addition to the system's roots.
//
// send() blocks the calling thread until the whole response (status, headers, body) has arrived, and gives up
// within a few milliseconds when the caller's CancelFlag is set. Bodies are capped: a response larger than the
// cap fails instead of growing without bound. Thread-safe.
//
//   ClientOptions options;
//   options.proxy = Proxy::none();
//   options.total_timeout = std::chrono::seconds(10);
//   auto client = Client::build(options);
//   auto reply = client->send(Request::get("http://127.0.0.1:8787/health"), cancel);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/cancel_flag.h"

namespace garvik::platform::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of the named header (names compare without case), or none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Overrides the client's cap for this request's response body.
  std::optional<std::size_t> max_body_bytes;
  // Overrides the client's total time-out for this request: a large upload may need longer than a small reply.
  std::optional<std::chrono::milliseconds> total_timeout;

  static Request get(std::string url, Headers headers = {}) {
    Request request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    return request;
  }
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;  // of the final response, in arrival order
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
  // The body as text, each invalid UTF-8 sequence replaced by U+FFFD.
  std::string text() const;
};

// Where requests go. Environment follows the process's proxy variables as libcurl reads them (http_proxy,
// HTTPS_PROXY, ALL_PROXY, NO_PROXY; the upper-case HTTP_PROXY is ignored); None never uses a proxy; Url sends every
// request, plain and TLS, through that proxy and ignores the environment.
class Proxy {
 public:
  enum class Mode { environment, none, url };
  static Proxy environment() { return Proxy(Mode::environment, {}); }
  static Proxy none() { return Proxy(Mode::none, {}); }
  // A text without a scheme is read as an http proxy ("127.0.0.1:7890").
  static Proxy url(std::string text) { return Proxy(Mode::url, std::move(text)); }

  Mode mode() const { return mode_; }
  const std::string& text() const { return text_; }
  bool operator==(const Proxy&) const = default;

 private:
  Proxy(Mode mode, std::string text) : mode_(mode), text_(std::move(text)) {}
  Mode mode_;
  std::string text_;
};

inline constexpr std::size_t default_max_body_bytes = std::size_t{256} << 20;

struct ClientOptions {
  Proxy proxy = Proxy::environment();
  // From the start of a request until its body has been read; none waits without limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // For connecting alone; none leaves connecting bound only by the total time-out.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A transfer that moves fewer than `stall_bytes_per_second` bytes per second for this long is aborted, so a peer
  // that stops sending, or sends a byte now and then, cannot hold a caller until the total time-out (or for ever).
  std::optional<std::chrono::seconds> stall_timeout;
  std::size_t stall_bytes_per_second = 1;
  // Connections kept open for reuse once idle, per origin (scheme, host and port); four times as many in all.
  std::size_t idle_connections = 16;
  std::size_t max_body_bytes = default_max_body_bytes;
};

class Client {
 public:
  // Fails for a proxy text that is not a usable proxy address, or when libcurl cannot be set up.
  static std::expected<Client, Error> build(ClientOptions options);

  // The error texts are the transfer's own (libcurl's wording, which may name the host but never the full URL),
  // "response body exceeds {} bytes" (kind too_large), or "cancelled" (kind cancelled) when the flag ended the wait.
  std::expected<Response, Error> send(const Request& request, const sync::CancelFlag& cancel) const;
  std::expected<Response, Error> send(const Request& request) const;

  const ClientOptions& options() const;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace garvik::platform::http
