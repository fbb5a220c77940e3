#include "platform/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace garvik::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr int accept_poll_ms = 20;

// A reply after which the connection closes.
ServerResponse plain_reply(std::uint16_t status, std::string body) {
  ServerResponse reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.close = true;
  return reply;
}

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::thread thread;
  std::atomic<bool> finished = false;
};

}  // namespace

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  sync::CancelFlag stop_flag;
  std::atomic<std::uint64_t> accepted = 0;
  std::thread accept_thread;
  std::mutex mutex;
  std::list<std::shared_ptr<Connection>> connections;
  bool stopped = false;

  void accept_loop() {
    while (!stop_flag.is_set()) {
      pollfd listener{.fd = acceptor.native_handle(), .events = POLLIN, .revents = 0};
      if (::poll(&listener, 1, accept_poll_ms) <= 0) continue;
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) continue;
      // A response goes out as head and body; without this the body can wait on the peer's delayed ACK.
      socket.set_option(tcp::no_delay(true), ec);
      const std::uint64_t number = ++accepted;
      auto connection = std::make_shared<Connection>(std::move(socket));
      std::lock_guard lock(mutex);
      reap_finished();
      if (stop_flag.is_set()) break;
      connections.push_back(connection);
      connection->thread = std::thread([this, connection, number] {
        serve(*connection, number);
        connection->finished = true;
      });
    }
  }

  // Joins connection threads that have ended, so a long-running server does not collect them. Holds `mutex`.
  void reap_finished() {
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  void serve(Connection& connection, std::uint64_t number) {
    tcp::socket& socket = connection.socket;
    const auto idle_ms = options.idle_timeout.count();
    timeval timeout{.tv_sec = static_cast<time_t>(idle_ms / 1000), .tv_usec = static_cast<suseconds_t>((idle_ms % 1000) * 1000)};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string() : fmt::format("{}:{}", remote.address().to_string(), remote.port());

    beast::flat_buffer buffer;
    while (!stop_flag.is_set()) {
      beast::http::request_parser<beast::http::string_body> parser;
      parser.body_limit(options.max_body_bytes);
      parser.header_limit(64 * 1024);
      beast::http::read_header(socket, buffer, parser, ec);
      if (!ec && !parser.is_done() && expects_continue(parser.get())) {
        static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(socket, asio::buffer(interim.data(), interim.size()), ec);
      }
      if (!ec && !parser.is_done()) beast::http::read(socket, buffer, parser, ec);
      if (ec == beast::http::error::body_limit) {
        write(socket, plain_reply(413, "request body too large"), 11, false);
        break;
      }
      if (ec) break;
      auto& message = parser.get();

      ServerRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }
      request.body = std::move(message.body());
      request.peer = peer;
      request.connection = number;

      ServerResponse response;
      try {
        response = handler(request);
      } catch (const std::exception& e) {
        response = plain_reply(500, e.what());
      }
      const bool keep_alive = message.keep_alive() && !response.close && !response.cut_body_after;
      if (!write(socket, response, message.version(), keep_alive) || !keep_alive) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  static bool expects_continue(const beast::http::request<beast::http::string_body>& message) {
    if (message.version() < 11) return false;
    const auto expect = message[beast::http::field::expect];
    return beast::iequals(expect, "100-continue");
  }

  bool write(tcp::socket& socket, const ServerResponse& reply, unsigned version, bool keep_alive) const {
    boost::system::error_code ec;
    if (reply.file) {
      write_file(socket, reply, version, keep_alive, ec);
    } else {
      write_bytes(socket, reply, version, keep_alive, ec);
    }
    if (ec && options.on_send_error) options.on_send_error(ec.message());
    return !ec;
  }

  // Beast's file body reads in 4 KiB pieces; large images go noticeably faster in bigger ones.
  static void write_file(tcp::socket& socket, const ServerResponse& reply, unsigned version, bool keep_alive,
                         boost::system::error_code& ec) {
    struct stat info {};
    if (::fstat(reply.file->fd(), &info) != 0) {
      ec.assign(errno, boost::system::system_category());
      return;
    }
    beast::http::response<beast::http::empty_body> message{static_cast<beast::http::status>(reply.status), version};
    for (const auto& header : reply.headers) message.insert(header.name, header.value);
    message.keep_alive(keep_alive);
    message.content_length(static_cast<std::uint64_t>(info.st_size));
    beast::http::response_serializer<beast::http::empty_body> head(message);
    beast::http::write_header(socket, head, ec);
    std::vector<char> chunk(64 * 1024);
    for (off_t offset = 0; !ec && offset < info.st_size;) {
      const ssize_t n = ::pread(reply.file->fd(), chunk.data(), std::min<off_t>(chunk.size(), info.st_size - offset),
                                offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ec.assign(errno, boost::system::system_category());
      } else if (n == 0) {
        ec = asio::error::eof;  // the file shrank after its length went out; the reply cannot be completed
      } else {
        asio::write(socket, asio::buffer(chunk.data(), std::size_t(n)), ec);
        offset += n;
      }
    }
  }

  static void write_bytes(tcp::socket& socket, const ServerResponse& reply, unsigned version, bool keep_alive,
                          boost::system::error_code& ec) {
    beast::http::response<beast::http::string_body> message{static_cast<beast::http::status>(reply.status),
                                                             version};
    for (const auto& header : reply.headers) message.insert(header.name, header.value);
    message.body() = reply.body;
    message.keep_alive(keep_alive);
    message.prepare_payload();
    if (reply.cut_body_after) {
      std::ostringstream whole;
      whole << message;
      const std::string bytes = whole.str();
      const std::size_t head = bytes.size() - reply.body.size();
      asio::write(socket, asio::buffer(bytes.data(), head + std::min(*reply.cut_body_after, reply.body.size())), ec);
      return;
    }
    beast::http::write(socket, message, ec);
  }
};

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<Server>, Error> Server::start(ServerOptions options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  boost::system::error_code ec;
  if (impl->options.listener_fd) {
    const int fd = *impl->options.listener_fd;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(Error(fmt::format("cannot serve the given socket: {}", std::strerror(code))));
    }
    impl->acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return std::unexpected(Error(fmt::format("cannot serve the given socket: {}", ec.message())));
    }
    impl->options.address = impl->acceptor.local_endpoint().address().to_string();
  } else {
    const auto address = asio::ip::make_address(impl->options.address, ec);
    if (ec) return std::unexpected(Error(fmt::format("invalid bind address {}: {}", impl->options.address, ec.message())));
    const tcp::endpoint endpoint(address, impl->options.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::unexpected(Error(fmt::format("cannot listen on {}:{}: {}", impl->options.address,
                                               impl->options.port, ec.message())));
    }
  }
  impl->port = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { stop(); }

void Server::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->stop_flag.set();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::list<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  // Wakes threads blocked reading from their peer; handlers that wait watch the stop flag instead.
  for (auto& connection : connections) ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
  for (auto& connection : connections) connection->thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

std::uint16_t Server::port() const { return impl_->port; }

std::string Server::url() const {
  const bool v6 = impl_->options.address.find(':') != std::string::npos;
  return v6 ? fmt::format("http://[{}]:{}", impl_->options.address, impl_->port)
            : fmt::format("http://{}:{}", impl_->options.address, impl_->port);
}

std::uint64_t Server::connections_accepted() const { return impl_->accepted; }

const sync::CancelFlag& Server::stopping() const { return impl_->stop_flag; }

}  // namespace garvik::platform::http
