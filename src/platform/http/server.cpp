#include "platform/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/sync/clock.h"
#include "platform/sync/thread_name.h"

namespace garvik::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr int accept_poll_ms = 20;
// After accepting fails for want of descriptors or memory, so the loop does not spin.
constexpr auto accept_backoff = std::chrono::milliseconds(100);
// Room in the read buffer: a chunk header or a trailer must fit, so a trailer is bounded by it.
constexpr std::size_t read_buffer_slack = 32 * 1024;

using Clock = std::chrono::steady_clock;

// A reply after which the connection closes.
ServerResponse plain_reply(std::uint16_t status, std::string body) {
  ServerResponse reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.close = true;
  return reply;
}

// What a connection is doing, for choosing which one to close when the server is full.
enum class Phase { waiting, head, busy };

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::thread thread;
  std::atomic<bool> finished = false;
  std::atomic<bool> evicted = false;
  std::atomic<Phase> phase = Phase::waiting;
  std::atomic<Clock::rep> phase_since = Clock::now().time_since_epoch().count();
  std::mutex mutex;  // guards closing the socket against another thread shutting it down
  bool open = true;

  void enter(Phase next) {
    phase_since = Clock::now().time_since_epoch().count();
    phase = next;
  }
  // Wakes the connection's thread out of any read or send; its descriptor is released by that thread.
  void abort() {
    std::lock_guard lock(mutex);
    if (open) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }
  void close() {
    std::lock_guard lock(mutex);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    open = false;
  }
};

// The connection's socket as Beast's synchronous stream, with deadlines: the socket is non-blocking and every
// read or send waits in poll() at most until `deadline`, and at most `io_timeout` without progress.
class DeadlineStream {
 public:
  DeadlineStream(tcp::socket& socket, std::chrono::milliseconds io_timeout) : socket_(socket), io_timeout_(io_timeout) {}

  Clock::time_point deadline = Clock::time_point::max();

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return when_ready(POLLIN, ec, [&] { return socket_.read_some(buffers, ec); });
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return or_throw([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return when_ready(POLLOUT, ec, [&] { return socket_.write_some(buffers, ec); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return or_throw([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
  }

  // Until the socket has bytes to read (or was closed), within the deadline.
  bool wait_readable(boost::system::error_code& ec) { return wait(POLLIN, ec); }

 private:
  // Repeats the non-blocking step, waiting for readiness in between, until it moves bytes or fails.
  template <class Step>
  std::size_t when_ready(short events, boost::system::error_code& ec, Step step) {
    for (;;) {
      const std::size_t n = step();
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!wait(events, ec)) return 0;
    }
  }
  template <class Step>
  static std::size_t or_throw(Step step) {
    boost::system::error_code ec;
    const std::size_t n = step(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  bool wait(short events, boost::system::error_code& ec) {
    const auto limit = std::min(deadline, Clock::now() + io_timeout_);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
      if (left <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      pollfd watch{.fd = socket_.native_handle(), .events = events, .revents = 0};
      const int ready = ::poll(&watch, 1, int(std::min<long long>(left + 1, 60'000)));
      if (ready > 0) {
        ec = {};
        return true;  // readiness, or an error or hang-up that the next call reports
      }
      if (ready < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
    }
  }

  tcp::socket& socket_;
  std::chrono::milliseconds io_timeout_;
};

// Bytes of request bodies held at once, shared by all connections of a server.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void give(std::size_t bytes) { used_ -= bytes; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_ = 0;
};

// One request's share of the budget, returned when the request is done with.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget& budget) : budget_(budget) {}
  ~BodyReservation() { budget_.give(held_); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  // Holds at least `bytes` in all, taking `ahead` more when there is room so growth comes in steps.
  bool cover(std::size_t bytes, std::size_t ahead = 0) {
    if (bytes <= held_) return true;
    for (const std::size_t want : {bytes + ahead, bytes}) {
      if (budget_.take(want - held_)) {
        held_ = want;
        return true;
      }
    }
    return false;
  }

 private:
  BodyBudget& budget_;
  std::size_t held_ = 0;
};

using RequestParser = beast::http::request_parser<beast::http::string_body>;

// Beast throws instead of failing when a single field (a trailer's, say) is longer than it can store.
bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category();
}

template <class Step>
void parse_step(boost::system::error_code& ec, Step step) {
  try {
    step();
  } catch (const std::length_error&) {
    ec = beast::http::error::header_limit;
  }
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  sync::CancelFlag stop_flag;
  std::atomic<std::uint64_t> accepted = 0;
  std::atomic<std::size_t> open_count = 0;
  std::unique_ptr<BodyBudget> budget;
  std::thread accept_thread;
  std::mutex mutex;
  std::list<std::shared_ptr<Connection>> connections;
  // Accepted while no task was free to serve them, each after an idle connection was asked to make room; they get
  // threads, oldest first, as tasks come free. Guarded by `mutex`.
  struct Waiting {
    std::shared_ptr<Connection> connection;
    std::uint64_t number = 0;
    Clock::time_point since;
  };
  std::deque<Waiting> waiting;
  bool stopped = false;

  void report(const std::string& text) const {
    if (options.on_error) options.on_error(text);
  }

  void accept_loop() {
    bool starved = false;  // accepting failed for want of resources; reported once per spell
    while (!stop_flag.is_set()) {
      {
        std::lock_guard lock(mutex);
        reap_finished();
        start_waiting();
        make_room();
      }
      pollfd listener{.fd = acceptor.native_handle(), .events = POLLIN, .revents = 0};
      if (::poll(&listener, 1, accept_poll_ms) <= 0) continue;
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec.value() == ENFILE) {
          if (!starved) report(fmt::format("cannot accept a connection: {}", ec.message()));
          starved = true;
          {
            std::lock_guard lock(mutex);
            evict_oldest_idle();
          }
          sync::sleep_or_cancel(accept_backoff, stop_flag);
        }
        continue;
      }
      starved = false;
      // A response goes out as head and body; without this the body can wait on the peer's delayed ACK.
      socket.set_option(tcp::no_delay(true), ec);
      admit(std::move(socket));
    }
  }

  void admit(tcp::socket socket) {
    const std::uint64_t number = ++accepted;
    auto connection = std::make_shared<Connection>(std::move(socket));
    std::lock_guard lock(mutex);
    if (stop_flag.is_set()) return;
    if (open_count + waiting.size() >= options.max_connections && !evict_oldest_idle()) {
      refuse(*connection, 503, "server busy");
      return;
    }
    // Behind connections that still wait for a task, this one waits too rather than take the next free one.
    start_waiting();
    if (waiting.empty() && start_thread(connection, number)) {
      connections.push_back(connection);
      return;
    }
    // No task to spare: the connection that waited longest for a request is asked to end, and this one takes its
    // task once it has gone, however long its thread takes to end on a busy machine. Only when no connection is
    // idle or already leaving is there nothing to wait for.
    waiting.push_back({connection, number, Clock::now()});
    if (make_room() == 0) {
      waiting.pop_back();
      refuse(*connection, 0, "");
    }
  }

  // Asks idle connections to end, oldest first, until every waiting connection has one leaving for it. Returns
  // how many are leaving: evicted, their threads not joined yet. Holds `mutex`.
  std::size_t make_room() {
    auto leaving = std::size_t(
        std::count_if(connections.begin(), connections.end(), [](const auto& c) { return c->evicted.load(); }));
    while (leaving < waiting.size() && evict_oldest_idle()) ++leaving;
    return leaving;
  }

  // Gives threads to waiting connections, oldest first, while tasks are free. A task freed by a joined thread can
  // be a moment from counting as free, and other threads of the program may take it first, so the caller asks for
  // more room after. With every connection busy the wait is for one to end by itself. A connection waits at most
  // the idle time-out, as long as it could have waited for its request with a thread of its own. Holds `mutex`.
  void start_waiting() {
    while (!waiting.empty()) {
      const Waiting& next = waiting.front();
      if (start_thread(next.connection, next.number, false)) {
        connections.push_back(next.connection);
      } else if (Clock::now() - next.since < options.idle_timeout) {
        break;
      } else {
        refuse(*next.connection, 0, "");
      }
      waiting.pop_front();
    }
  }

  bool start_thread(const std::shared_ptr<Connection>& connection, std::uint64_t number, bool report_failure = true) {
    ++open_count;
    try {
      connection->thread = std::thread([this, connection, number] {
        platform::sync::name_this_thread("http-connection");
        try {
          serve(*connection, number);
        } catch (const std::exception& e) {
          report(fmt::format("connection {} ended by an error: {}", number, e.what()));
        } catch (...) {
          report(fmt::format("connection {} ended by an unknown error", number));
        }
        connection->close();
        --open_count;
        connection->finished = true;
      });
      return true;
    } catch (const std::system_error& e) {
      --open_count;
      if (report_failure) report(fmt::format("cannot start a thread for connection {}: {}", number, e.what()));
      return false;
    }
  }

  // Answers without a thread, never waiting on the client, and closes. Status 0 closes without a word.
  static void refuse(Connection& connection, std::uint16_t status, std::string_view reason) {
    if (status != 0) {
      const std::string reply = fmt::format(
          "HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
          status == 503 ? "Service Unavailable" : "Error", reason.size(), reason);
      [[maybe_unused]] const ssize_t sent =
          ::send(connection.socket.native_handle(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    connection.close();
  }

  // Closes the connection that has waited longest for a request (or for the rest of a request head). Holds
  // `mutex`. Returns it, or null when every connection is busy.
  std::shared_ptr<Connection> evict_oldest_idle() {
    std::shared_ptr<Connection> oldest;
    for (const auto& connection : connections) {
      if (connection->finished || connection->evicted || connection->phase == Phase::busy) continue;
      if (!oldest || connection->phase_since < oldest->phase_since) oldest = connection;
    }
    if (!oldest) return nullptr;
    oldest->evicted = true;
    oldest->abort();
    return oldest;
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

  // Answers a request that could not be read whole; nothing when the client simply went away or stalled.
  void answer_read_error(DeadlineStream& stream, const boost::system::error_code& ec) const {
    if (ec == beast::http::error::body_limit) {
      write(stream, plain_reply(413, "request body too large"), 11, false);
    } else if (ec == beast::http::error::header_limit || ec == beast::http::error::buffer_overflow) {
      write(stream, plain_reply(431, "request header fields too large"), 11, false);
    } else if (is_parse_error(ec) && ec != beast::http::error::end_of_stream &&
               ec != beast::http::error::partial_message && ec != beast::http::error::need_more) {
      write(stream, plain_reply(400, "bad request"), 11, false);
    }
  }

  void serve(Connection& connection, std::uint64_t number) {
    tcp::socket& socket = connection.socket;
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return;
    const auto remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string() : fmt::format("{}:{}", remote.address().to_string(), remote.port());

    DeadlineStream stream(socket, options.io_timeout);
    beast::flat_buffer buffer(options.max_header_bytes + read_buffer_slack);
    // Waiting since it was accepted, so the longest idle is the one accepted first.
    for (bool first = true; !stop_flag.is_set(); first = false) {
      if (!first) connection.enter(Phase::waiting);
      if (buffer.size() == 0) {
        stream.deadline = Clock::now() + options.idle_timeout;
        if (!stream.wait_readable(ec)) break;
      }
      connection.enter(Phase::head);
      if (connection.evicted || stop_flag.is_set()) break;
      stream.deadline = Clock::now() + options.request_timeout;

      RequestParser parser;
      parser.body_limit(options.max_body_bytes);
      parser.header_limit(std::uint32_t(options.max_header_bytes));
      parse_step(ec, [&] { beast::http::read_header(stream, buffer, parser, ec); });
      if (!ec && fields_too_large(parser.get())) ec = beast::http::error::header_limit;
      if (ec) {
        answer_read_error(stream, ec);
        break;
      }
      connection.enter(Phase::busy);

      ServerRequest request = head_of(parser.get(), peer, number);
      if (options.check_head) {
        if (auto refusal = options.check_head(request)) {
          refusal->close = true;
          write(stream, *refusal, parser.get().version(), false);
          break;
        }
      }
      BodyReservation reservation(*budget);
      if (!read_body(stream, buffer, parser, reservation, ec)) {
        if (ec) {
          answer_read_error(stream, ec);
        } else {
          write(stream, plain_reply(503, "server busy: too many request bodies in flight"), 11, false);
        }
        break;
      }
      request.body = std::move(parser.get().body());

      ServerResponse response;
      try {
        response = handler(request);
      } catch (const std::exception& e) {
        response = plain_reply(500, e.what());
      }
      const bool keep_alive = parser.get().keep_alive() && !response.close && !response.cut_body_after;
      if (!write(stream, response, parser.get().version(), keep_alive) || !keep_alive) break;
    }
  }

  static ServerRequest head_of(const beast::http::request<beast::http::string_body>& message, const std::string& peer,
                               std::uint64_t number) {
    ServerRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    request.peer = peer;
    request.connection = number;
    return request;
  }

  // Reads the rest of the request, keeping its body within the shared budget. False with `ec` clear when the
  // budget has no room for it.
  bool read_body(DeadlineStream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                 BodyReservation& reservation, boost::system::error_code& ec) const {
    if (parser.is_done()) return true;
    if (auto length = parser.content_length(); length && !reservation.cover(std::size_t(*length))) return false;
    if (expects_continue(parser.get())) {
      static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(stream, asio::buffer(interim.data(), interim.size()), ec);
      if (ec) return false;
    }
    // A chunked body's size is learnt as it comes: hold room for what is read plus one buffer more.
    constexpr std::size_t step = std::size_t{1} << 20;
    while (!parser.is_done()) {
      if (!parser.content_length() && !reservation.cover(parser.get().body().size() + buffer.max_size(), step)) {
        return false;
      }
      parse_step(ec, [&] { beast::http::read_some(stream, buffer, parser, ec); });
      if (ec) return false;
    }
    if (fields_too_large(parser.get())) {
      ec = beast::http::error::header_limit;  // the trailer, which the parser does not bound
      return false;
    }
    return true;
  }

  bool fields_too_large(const beast::http::request<beast::http::string_body>& message) const {
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (const auto& field : message) {
      ++count;
      bytes += field.name_string().size() + field.value().size() + 4;
    }
    return count > options.max_header_fields || bytes > options.max_header_bytes;
  }

  static bool expects_continue(const beast::http::request<beast::http::string_body>& message) {
    if (message.version() < 11) return false;
    const auto expect = message[beast::http::field::expect];
    return beast::iequals(expect, "100-continue");
  }

  bool write(DeadlineStream& stream, const ServerResponse& reply, unsigned version, bool keep_alive) const {
    boost::system::error_code ec;
    stream.deadline = Clock::time_point::max();  // a send is bounded by its progress alone
    if (reply.file) {
      write_file(stream, reply, version, keep_alive, ec);
    } else {
      write_bytes(stream, reply, version, keep_alive, ec);
    }
    if (ec && options.on_send_error) options.on_send_error(ec.message());
    return !ec;
  }

  // Beast's file body reads in 4 KiB pieces; large images go noticeably faster in bigger ones.
  static void write_file(DeadlineStream& stream, const ServerResponse& reply, unsigned version, bool keep_alive,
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
    beast::http::write_header(stream, head, ec);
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
        asio::write(stream, asio::buffer(chunk.data(), std::size_t(n)), ec);
        offset += n;
      }
    }
  }

  static void write_bytes(DeadlineStream& stream, const ServerResponse& reply, unsigned version, bool keep_alive,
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
      asio::write(stream, asio::buffer(bytes.data(), head + std::min(*reply.cut_body_after, reply.body.size())), ec);
      return;
    }
    beast::http::write(stream, message, ec);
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
  impl->budget = std::make_unique<BodyBudget>(impl->options.max_bodies_in_flight);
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
    for (auto& waiting : impl_->waiting) waiting.connection->close();
    impl_->waiting.clear();
  }
  // Wakes threads waiting on their peer; handlers that wait watch the stop flag instead.
  for (auto& connection : connections) connection->abort();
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

std::size_t Server::connections_open() const { return impl_->open_count; }

const sync::CancelFlag& Server::stopping() const { return impl_->stop_flag; }

}  // namespace garvik::platform::http
