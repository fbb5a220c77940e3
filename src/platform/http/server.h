#pragma once
// Server: a small synchronous HTTP/1.1 server over Beast, one thread per connection, keep-alive honoured. The
// handler runs on the connection's thread and may block; a handler that waits for long should watch stopping().
// stop() (or the destructor) closes the listener, shuts every connection down and joins all threads.
// A client that sends "Expect: 100-continue" gets the interim 100 reply once its headers are in.
//
// Clients cannot wear the server down: every read and send has a deadline, the number of connections is bounded
// (a new one pushes out the connection that has waited longest for its next request, or gets 503), request bodies
// held at once are bounded in bytes, a head can be refused before its body is read, and nothing thrown on a
// connection thread (nor a thread that cannot be started) ends the process.
//
//   auto server = Server::start({}, [](const ServerRequest& r) { ServerResponse out; out.body = r.target; return out; });
//   std::string base = (*server)->url();   // "http://127.0.0.1:<ephemeral port>"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/sync/cancel_flag.h"

namespace garvik::platform::http {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: a path with query, or an absolute URL when the client takes us for a proxy
  Headers headers;
  std::string body;
  std::string peer;             // "address:port" of the client
  std::uint64_t connection = 0;  // 1-based number of the connection it came on

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// An open file sent as a response body: streamed from its start in pieces, its size as Content-Length, so large
// files are never held in memory. Owns the descriptor.
class FileBody {
 public:
  explicit FileBody(int fd) : fd_(fd) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct ServerResponse {
  std::uint16_t status = 200;
  Headers headers;  // Content-Length is set by the server
  std::string body;
  // When set, sent instead of `body`.
  std::shared_ptr<const FileBody> file;
  bool close = false;  // close the connection after this response
  // Sends the full Content-Length but only this many body bytes, then drops the connection: a peer that breaks
  // off mid-body, for the test fakes.
  std::optional<std::size_t> cut_body_after;
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // Bounds the request head and, separately, a chunked body's trailer; past them the answer is 431.
  std::size_t max_header_bytes = 32 * 1024;
  std::size_t max_header_fields = 100;
  // A connection waiting this long for its next request to begin is closed.
  std::chrono::milliseconds idle_timeout{30'000};
  // From a request's first byte to its last.
  std::chrono::milliseconds request_timeout{120'000};
  // A read or a send that makes no progress for this long ends the connection (a client that stops reading).
  std::chrono::milliseconds io_timeout{30'000};
  // Connections served at once. Past it the connection idle the longest is closed; when none is idle, 503.
  std::size_t max_connections = 1024;
  // Bytes of request bodies held at once over all connections; a body that does not fit is answered 503.
  std::size_t max_bodies_in_flight = std::size_t{1} << 30;
  // Called with a request's head (empty body) before its body is read; a reply refuses the request, and the
  // connection closes after it, its body unread.
  std::function<std::optional<ServerResponse>(const ServerRequest&)> check_head;
  // A socket the caller has already bound and put into listening state, served instead of binding `address` and
  // `port`; the server owns it from then on. Lets a caller try the addresses a host name resolves to and report a
  // failed bind in its own words.
  std::optional<int> listener_fd;
  // Called with the error text when a response could not be sent (the client went away mid-reply).
  std::function<void(const std::string&)> on_send_error;
  // Called with a line of text when a connection ends in trouble of the server's own (a connection thread that
  // could not start, an exception on a connection thread, accepting failing for want of descriptors).
  std::function<void(const std::string&)> on_error;
};

class Server {
 public:
  static std::expected<std::unique_ptr<Server>, Error> start(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void stop();

  std::uint16_t port() const;
  // "http://{address}:{port}"
  std::string url() const;
  std::uint64_t connections_accepted() const;
  // Connections being served now.
  std::size_t connections_open() const;
  // Set once stop() has begun.
  const sync::CancelFlag& stopping() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace garvik::platform::http
