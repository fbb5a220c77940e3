#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string>

#include "platform/http/client.h"

namespace garvik::platform::http {
namespace {

// A connected loopback socket for exchanges that a full client hides (interim replies, timing of the body).
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~RawConnection() { ::close(fd_); }

  void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

  // Everything until the server closes the connection (or the receive time-out passes: then false).
  bool read_to_close(std::string* all = nullptr) {
    for (;;) {
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
      if (n < 0) return false;
      received_.append(chunk, std::size_t(n));
    }
    if (all) *all = received_;
    return true;
  }

  // Reads until the text holds `marker` (or the peer closes, or the receive time-out passes).
  std::string read_until(std::string_view marker) {
    while (received_.find(marker) == std::string::npos) {
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received_.append(chunk, std::size_t(n));
    }
    return received_;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

Client loopback_client() {
  ClientOptions options;
  options.proxy = Proxy::none();
  auto client = Client::build(options);
  EXPECT_TRUE(client);
  return *client;
}

std::unique_ptr<Server> start(ServerOptions options, Handler handler) {
  auto server = Server::start(std::move(options), std::move(handler));
  EXPECT_TRUE(server) << server.error().message();
  return std::move(*server);
}

TEST(Server, SendsContinueBeforeReadingAnAnnouncedBody) {
  auto server = start({}, [](const ServerRequest& request) {
    ServerResponse out;
    out.body = "got " + request.body;
    return out;
  });
  RawConnection connection(server->port());
  connection.send(
      "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  // The client holds its body back until the interim reply arrives.
  EXPECT_TRUE(connection.read_until("\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n\r\n"));
  connection.send("hello");
  const std::string all = connection.read_until("got hello");
  EXPECT_NE(all.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(all.find("got hello"), std::string::npos);
}

TEST(Server, NoInterimReplyWithoutTheExpectation) {
  auto server = start({}, [](const ServerRequest&) { return ServerResponse{}; });
  RawConnection connection(server->port());
  connection.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  const std::string all = connection.read_until("\r\n\r\n");
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200")) << all;
}

TEST(Server, StreamsAFileBodyWithItsLength) {
  const auto path = std::filesystem::temp_directory_path() / ("garvik-server-file-" + std::to_string(::getpid()));
  std::string contents(3 << 20, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = char('a' + i % 26);
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
  }
  auto server = start({}, [&](const ServerRequest&) {
    ServerResponse out;
    out.headers.push_back({"Content-Type", "text/plain"});
    out.file = std::make_shared<FileBody>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return out;
  });
  auto client = loopback_client();
  for (int round = 0; round < 2; ++round) {  // the same connection serves again after a file body
    auto reply = client.send(Request::get(server->url() + "/f"));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(contents.size()));
    EXPECT_EQ(reply->header("Content-Type"), "text/plain");
    EXPECT_TRUE(reply->body == contents);
  }
  std::filesystem::remove(path);
}

TEST(Server, ServesASocketTheCallerAlreadyListensOn) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

  ServerOptions options;
  options.listener_fd = fd;
  auto server = start(options, [](const ServerRequest&) {
    ServerResponse out;
    out.body = "adopted";
    return out;
  });
  EXPECT_EQ(server->port(), ntohs(address.sin_port));
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()));
  auto client = loopback_client();
  auto reply = client.send(Request::get(server->url() + "/"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "adopted");
}

ServerResponse echo(const ServerRequest& request) {
  ServerResponse out;
  out.body = "got " + request.body;
  return out;
}

template <class F>
bool await(F condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return condition();
}

TEST(ServerDeadlines, IdleStalledAndUnreadConnectionsAreClosed) {
  ServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(100);
  options.request_timeout = std::chrono::milliseconds(300);
  options.io_timeout = std::chrono::milliseconds(300);
  auto server = start(options, [](const ServerRequest&) {
    ServerResponse out;
    out.body.assign(std::size_t{32} << 20, 'x');  // far more than the socket buffers hold
    return out;
  });
  RawConnection idle(server->port());
  EXPECT_TRUE(idle.read_to_close());

  RawConnection stalled_head(server->port());
  stalled_head.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_TRUE(stalled_head.read_to_close());

  RawConnection stalled_body(server->port());
  stalled_body.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(stalled_body.read_to_close());

  // A client that asks and never reads the answer.
  RawConnection deaf(server->port());
  deaf.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(await([&] { return server->connections_open() == 0; })) << server->connections_open();
}

TEST(ServerLimits, AFullServerClosesItsOldestIdleConnectionOrAnswers503) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> holding = 0;
  ServerOptions options;
  options.max_connections = 3;
  auto server = start(options, [&](const ServerRequest& request) {
    if (request.target == "/hold") {
      ++holding;
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });
    }
    return echo(request);
  });
  // Declared after the server, so the held handlers are let go before it stops, also when an assertion ends the
  // test early: a server waiting on them would hang the test instead of failing it.
  struct Release {
    std::mutex& mutex;
    std::condition_variable& released;
    bool& release;
    ~Release() {
      {
        std::lock_guard lock(mutex);
        release = true;
      }
      released.notify_all();
    }
  } release_on_exit{mutex, released, release};
  RawConnection oldest(server->port());
  ASSERT_TRUE(await([&] { return server->connections_open() == 1; }));
  RawConnection newer(server->port());
  ASSERT_TRUE(await([&] { return server->connections_open() == 2; }));
  RawConnection busy(server->port());
  busy.send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(await([&] { return holding == 1; }));

  RawConnection fresh(server->port());
  fresh.send("GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string answer;
  EXPECT_TRUE(fresh.read_to_close(&answer));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(oldest.read_to_close());  // pushed out for the fresh one
  // Both have gone from the count, so the next connection takes a free place and pushes out no one.
  ASSERT_TRUE(await([&] { return server->connections_open() == 2; }));

  // Now every place is taken by a connection at work.
  RawConnection second_busy(server->port());
  second_busy.send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(await([&] { return holding == 2; }));
  RawConnection third_busy(server->port());
  third_busy.send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(newer.read_to_close());
  ASSERT_TRUE(await([&] { return holding == 3 && server->connections_open() == 3; }));
  RawConnection refused(server->port());
  EXPECT_TRUE(refused.read_to_close(&answer));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
}

TEST(ServerLimits, MalformedAndOversizedRequestsAreAnsweredAndTheServerGoesOn) {
  ServerOptions options;
  options.max_bodies_in_flight = 100'000;
  options.check_head = [](const ServerRequest& head) -> std::optional<ServerResponse> {
    if (head.target != "/closed") return std::nullopt;
    ServerResponse refusal;
    refusal.status = 401;
    return refusal;
  };
  auto server = start(options, echo);
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  std::string many_fields = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 101; ++i) many_fields += "X-" + std::to_string(i) + ": 1\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {chunked + "X-Big: " + std::string(70'000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {chunked + "X-Big: " + std::string(40'000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(40'000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {many_fields + "\r\n", "HTTP/1.1 431"},
      {"GET / HTTP/1.1\r\nHost h\r\n\r\n", "HTTP/1.1 400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n", "HTTP/1.1 503"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n30000\r\n" + std::string(0x30000, 'b'),
       "HTTP/1.1 503"},
      // Refused on its head: the announced body is never waited for.
      {"POST /closed HTTP/1.1\r\nHost: h\r\nContent-Length: 50000000\r\n\r\n", "HTTP/1.1 401"},
  };
  for (const auto& [request, status] : cases) {
    RawConnection connection(server->port());
    connection.send(request);
    std::string answer;
    EXPECT_TRUE(connection.read_to_close(&answer)) << request.substr(0, 80);
    EXPECT_TRUE(answer.starts_with(status)) << request.substr(0, 80) << " -> " << answer.substr(0, 80);
  }
  RawConnection fine(server->port());
  fine.send(chunked + "\r\n");
  EXPECT_NE(fine.read_until("got abc").find("got abc"), std::string::npos);
}

}  // namespace
}  // namespace garvik::platform::http
