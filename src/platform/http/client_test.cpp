/*
 * Tests the HTTP client by sending real requests over loopback sockets, so both ends of each
 * exchange can be checked. Most tests start one or more in-process servers, point a client at
 * their URLs and compare the response or error text with what the servers recorded. A raw-socket
 * server covers replies that arrive too slowly, which the regular server does not produce. The
 * proxy tests also change process-wide environment variables, so they must not overlap with other
 * code that reads them. Time checks use the steady clock, with upper bounds far below the server's
 * full delay.
 */
#include "platform/http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/http/reason_phrase.h"
#include "platform/http/server.h"
#include "platform/sync/clock.h"

namespace garvik::platform::http {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A loopback server that answers each request through a test's own function and remembers what it was sent.
class TestServer {
 public:
  // The handler captures this and runs on the server's connection threads, so the object must stay
  // at one address while the server lives. It records the request before calling the answer
  // function, so a request shows up in requests() even while its answer is still stalling.
  explicit TestServer(std::function<ServerResponse(const ServerRequest&)> answer = {}) : answer_(std::move(answer)) {
    auto started = Server::start({}, [this](const ServerRequest& request) {
      {
        // Connections are served on separate threads, so recording needs the lock. The inner block
        // releases it before the answer runs; otherwise a slow answer would hold up other
        // connections and requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (answer_) return answer_(request);
      ServerResponse reply;
      reply.body = "ok";
      return reply;
    });
    EXPECT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }
  Server& server() { return *server_; }
  std::string url(std::string_view path) const { return server_->url() + std::string(path); }
  // Returns a copy made under the lock, because connection threads may still append while a test
  // looks at the result.
  std::vector<ServerRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::function<ServerResponse(const ServerRequest&)> answer_;
  std::mutex mutex_;
  std::vector<ServerRequest> requests_;
  // Declared last so that it is destroyed first: the server's destructor joins its threads, and
  // their handler uses the answer, mutex and request list above.
  std::unique_ptr<Server> server_;
};

ServerResponse reply(std::uint16_t status, std::string body, Headers headers = {}) {
  ServerResponse out;
  out.status = status;
  out.body = std::move(body);
  out.headers = std::move(headers);
  return out;
}

ClientOptions with_proxy(Proxy proxy) {
  ClientOptions options;
  options.proxy = std::move(proxy);
  return options;
}

Client make_client(ClientOptions options = {}) {
  // Keeps an http_proxy set on the host machine from diverting loopback requests. Tests about the
  // environment proxy therefore have to call Client::build themselves, since this helper swaps
  // that setting for no proxy.
  if (options.proxy == Proxy::environment()) options.proxy = Proxy::none();
  auto client = Client::build(std::move(options));
  EXPECT_TRUE(client) << client.error().message();
  return *client;
}

TEST(ReasonPhrase, PrintsStatusesTheWayErrorTextsShowThem) {
  EXPECT_EQ(status_error_text(404), "HTTP 404 Not Found");
  EXPECT_EQ(status_error_text(503), "HTTP 503 Service Unavailable");
  EXPECT_EQ(status_error_text(429), "HTTP 429 Too Many Requests");
  EXPECT_EQ(status_text(408), "408 Request Timeout");
  EXPECT_EQ(status_text(599), "599");
}

TEST(Client, SendsHeadersAndBodiesAndReturnsTheWholeResponse) {
  TestServer server([](const ServerRequest& request) {
    return reply(201, request.method + " " + request.body, {{"X-Echo", std::string(request.header("X-Token").value_or(""))}});
  });
  Client client = make_client();

  auto got = client.send(Request::get(server.url("/a?b=c"), {{"User-Agent", "ua/1"}, {"Accept", "*/*"}}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 201);
  // The answer joins method, space and body, so a GET with an empty body comes back with a
  // trailing space.
  EXPECT_EQ(got->body, "GET ");

  Request upload = Request::get(server.url("/up"), {{"X-Token", "t1"}});
  upload.method = "PUT";
  upload.body = "payload";
  auto put = client.send(upload);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, "PUT payload");
  EXPECT_EQ(put->header("x-echo"), "t1") << "header names compare without case";

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/a?b=c");
  EXPECT_EQ(requests[0].header("User-Agent"), "ua/1");
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt) << "no form type invented for a raw body";
  // With Expect: 100-continue the server would send an interim reply before reading the body, so
  // the header's absence shows that the upload goes out without that exchange.
  EXPECT_EQ(requests[1].header("Expect"), std::nullopt);
}

// Callers tell an over-long answer from a transport failure by kind, so both keep it.
TEST(Client, AnOverLongBodyIsTooLargeAndAFailedConnectionIsNot) {
  TestServer server([](const ServerRequest&) { return reply(200, std::string(64, 'x')); });
  ClientOptions options;
  options.max_body_bytes = 63;
  Client client = make_client(options);
  auto over = client.send(Request::get(server.url("/")));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(Error::Kind::too_large));

  const std::string gone = server.url("/");
  // Stopping closes the listening socket, so the same URL now leads to a port that refuses
  // connections.
  server.server().stop();
  auto refused = client.send(Request::get(gone));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Error::Kind::other)) << refused.error().message();
}

TEST(Client, TextReplacesInvalidUtf8) {
  Response response;
  response.body = "ok\xff!";
  // The byte 0xFF can never occur in valid UTF-8. It becomes U+FFFD, which is the three bytes EF
  // BF BD, and the text around it stays as it was.
  EXPECT_EQ(response.text(), "ok\xef\xbf\xbd!");
}

TEST(Client, CapsResponseBodies) {
  TestServer server([](const ServerRequest&) { return reply(200, std::string(1000, 'x')); });
  ClientOptions options;
  options.max_body_bytes = 999;
  Client client = make_client(options);
  auto over = client.send(Request::get(server.url("/")));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "response body exceeds 999 bytes");
  Request larger = Request::get(server.url("/"));
  // The request's own limit replaces the client's 999, and the limit is inclusive: a body of
  // exactly 1000 bytes passes.
  larger.max_body_bytes = 1000;
  auto exact = client.send(larger);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 1000u);
}

TEST(Client, BrokenBodiesAndRefusedConnectionsAreErrorsWithoutTheUrl) {
  TestServer server([](const ServerRequest&) {
    ServerResponse out = reply(200, std::string(500, 'x'));
    // The server still announces Content-Length 500 but closes after 100 body bytes, so the client
    // sees the connection end 400 bytes early.
    out.cut_body_after = 100;
    return out;
  });
  Client client = make_client();
  auto cut = client.send(Request::get(server.url("/cut")));
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().message().empty());

  const std::string closed_url = server.url("/secret-path-with-tile");
  server.server().stop();
  auto refused = client.send(Request::get(closed_url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("secret-path"), std::string::npos) << refused.error().message();
}

TEST(Client, CancelEndsAStalledRequestPromptlyAndLeavesTheClientUsable) {
  TestServer server;
  // The lambda may refer to the server it is being passed to, because it runs only once a request
  // arrives, after construction. Sleeping on the stopping flag lets the destructor join the
  // connection thread at once instead of waiting out the 10 s.
  TestServer staller([&](const ServerRequest&) {
    (void)sync::sleep_or_cancel(10s, staller.server().stopping());
    return reply(200, "late");
  });
  Client client = make_client();
  sync::CancelFlag cancel;
  Steady::time_point set_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    set_at = Steady::now();
    cancel.set();
  });
  auto got = client.send(Request::get(staller.url("/stall")), cancel);
  // Taken before the join, so that waiting for the other thread does not count towards the time
  // the cancelled request took.
  const auto returned = Steady::now();
  // Must come before the first ASSERT, which returns on failure and would destroy a joinable
  // thread, ending the process. The join also makes it valid to read set_at, which the other
  // thread wrote without a lock.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(sync::is_cancelled(got.error()));
  // Well under the server's 10 s stall; the bound leaves room for a loaded machine.
  EXPECT_LT(returned - set_at, 2s);

  auto next = client.send(Request::get(server.url("/after")));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->body, "ok");
}

TEST(Client, TotalTimeoutCoversTheWholeResponse) {
  TestServer staller([&](const ServerRequest&) {
    (void)sync::sleep_or_cancel(10s, staller.server().stopping());
    return reply(200, "late");
  });
  ClientOptions options;
  options.total_timeout = 300ms;
  Client client = make_client(options);
  const auto start = Steady::now();
  auto got = client.send(Request::get(staller.url("/slow")));
  const auto took = Steady::now() - start;
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
  // Shows that the client really waited for its 300 ms, with 10 ms of slack, rather than failing
  // early for another reason.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
}

// A server of one connection that answers 200 with a 100-byte body and sends it one byte per 100 ms, until the
// client hangs up or 10 s have passed.
class DrippingServer {
 public:
  DrippingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one; getsockname() then reads
    // back the number that url() needs.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The socket already listens here, so a client can connect before the thread reaches accept.
    // Starting the thread last also means it sees the finished listener and port.
    thread_ = std::thread([this] { drip(); });
  }
  // Setting the flag ends the pause between bytes, and the join comes before the close because the
  // thread uses the listener. If no client ever connected, the join lasts until the thread's 10 s
  // poll runs out.
  ~DrippingServer() {
    done_.set();
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/drip"; }

 private:
  void drip() {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 10'000) <= 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    char request[4096];
    (void)::recv(fd, request, sizeof request, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process when the client hangs up.
    bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    // Each pause precedes its byte, so the full body takes 100 × 100 ms = 10 s. A failed send or
    // the flag set by the destructor ends the loop early.
    for (int i = 0; open && i < 100 && sync::sleep_or_cancel(100ms, done_); ++i) {
      open = ::send(fd, "x", 1, MSG_NOSIGNAL) == 1;
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  sync::CancelFlag done_;
  std::thread thread_;
};

// A reply that trickles in below the stall rate is cut off once the stall time-out has passed, and a request may
// bring its own total time-out.
TEST(Client, StallRateAndPerRequestTotalTimeoutEndSlowReplies) {
  {
    DrippingServer server;
    ClientOptions options;
    options.stall_timeout = 1s;
    // One byte per 100 ms is about 10 bytes per second, far below this rate, so the stall check
    // ends the transfer although bytes keep arriving.
    options.stall_bytes_per_second = 1024;
    Client client = make_client(options);
    const auto start = Steady::now();
    auto got = client.send(Request::get(server.url()));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("too slow"), std::string::npos) << got.error().message();
    EXPECT_LT(Steady::now() - start, 5s) << "the drip takes 10 s";
  }
  {
    DrippingServer server;
    Client client = make_client();
    Request request = Request::get(server.url());
    request.total_timeout = 300ms;
    const auto start = Steady::now();
    auto got = client.send(request);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
    EXPECT_LT(Steady::now() - start, 5s);
  }
}

TEST(Client, ReusesConnectionsAcrossThreads) {
  TestServer server;
  ClientOptions options;
  options.idle_connections = 8;
  Client client = make_client(options);
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!client.send(Request::get(server.url("/r")))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server.requests().size(), 100u);
  // The threads send 4 × 25 = 100 requests, which would take 100 connections without reuse.
  EXPECT_LE(server.server().connections_accepted(), 8u);
}

TEST(Client, KeepsAConnectionPerServerWhenRequestsAlternate) {
  TestServer first;
  TestServer second;
  Client client = make_client();
  for (int i = 0; i < 10; ++i) {
    for (TestServer* server : {&first, &second}) {
      auto got = client.send(Request::get(server->url("/r")));
      ASSERT_TRUE(got) << got.error().message();
    }
  }
  // Each server gets 10 requests, so a client that kept only its latest connection would reconnect
  // every time and show 10 here.
  EXPECT_EQ(first.server().connections_accepted(), 1u);
  EXPECT_EQ(second.server().connections_accepted(), 1u);
}

// A forward proxy stand-in: it only records what it is asked for.
TEST(Client, ExplicitProxyCarriesEveryRequestAndWinsOverTheEnvironment) {
  TestServer proxy([](const ServerRequest&) { return reply(200, "via proxy"); });
  TestServer elsewhere([](const ServerRequest&) { return reply(200, "wrong proxy"); });
  ::setenv("http_proxy", elsewhere.url("").c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  const std::string proxy_text = proxy.url("").substr(std::string("http://").size());  // host:port, no scheme
  auto client = Client::build(with_proxy(Proxy::url(proxy_text)));
  ASSERT_TRUE(client) << client.error().message();
  // NO_PROXY lists this very host, so an answer from the proxy shows that an explicit proxy
  // ignores that list as well as http_proxy. Nothing has to listen on port 9, as the proxy answers
  // by itself.
  auto got = client->send(Request::get("http://127.0.0.1:9/panorama?id=1"));

  auto environment = Client::build(with_proxy(Proxy::environment()));
  ASSERT_TRUE(environment);
  ::unsetenv("NO_PROXY");
  // NO_PROXY is gone by now, since it names the target's host, while http_proxy stays set until
  // the request is done.
  auto through_environment = environment->send(Request::get("http://127.0.0.1:9/env"));
  ::unsetenv("http_proxy");

  // The responses are checked only after both variables are removed: a failing ASSERT returns at
  // once and would leave them set for later tests in the process.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A proxy is sent the absolute URL as the request target, where a server addressed directly gets
  // only the path and query.
  EXPECT_EQ(proxy.requests()[0].target, "http://127.0.0.1:9/panorama?id=1");
  ASSERT_TRUE(through_environment) << through_environment.error().message();
  EXPECT_EQ(through_environment->body, "wrong proxy");
}

TEST(Client, NoProxyIgnoresTheEnvironment) {
  TestServer target;
  TestServer proxy([](const ServerRequest&) { return reply(200, "via proxy"); });
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  auto client = Client::build(with_proxy(Proxy::none()));
  ASSERT_TRUE(client);
  // The variable is still set during both the build and this request, so neither step may pick it
  // up.
  auto got = client->send(Request::get(target.url("/direct")));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "ok");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(Client, UnusableProxyTextsFailTheBuild) {
  // The expected texts also fix what an error may show: blanks alone count as empty, and
  // user:secret is cut from the URL before it is printed.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "invalid proxy URL: empty"},
      {"   ", "invalid proxy URL: empty"},
      {"ftp://127.0.0.1:21", "invalid proxy URL ftp://127.0.0.1:21: unsupported scheme ftp"},
      {"http://127.0.0.1:99999", "invalid proxy URL http://127.0.0.1:99999: Port number was not a decimal number "
                                 "between 0 and 65535"},
      {"http://user:secret@", "invalid proxy URL http://: No host part in the URL"},
  };
  for (const auto& c : cases) {
    auto client = Client::build(with_proxy(Proxy::url(c.text)));
    ASSERT_FALSE(client) << c.text;
    EXPECT_EQ(client.error().message(), c.error) << c.text;
  }
  // Accepted forms include a missing scheme, surrounding blanks and credentials. Only the build is
  // checked, so no proxy needs to run at these addresses.
  for (std::string ok : {"127.0.0.1:7890", " http://127.0.0.1:7890 ", "socks5h://u:p@127.0.0.1:1080", "https://h:1"}) {
    EXPECT_TRUE(Client::build(with_proxy(Proxy::url(ok)))) << ok;
  }
}

}  // namespace
}  // namespace garvik::platform::http
