/*
 * Serves HTTP on a loopback socket, with heartbeat and lease replies that can be ordinary,
 * oversized or very slow. start() binds the socket and launches one acceptor thread, which gives
 * each accepted connection a thread of its own; that thread reads one request, counts it by path,
 * writes one reply and closes the socket. The loops watch a shared stop flag, set by the
 * destructor or by the acceptor once the lifetime is over, so the threads end and can be joined. A
 * mutex guards the counters.
 */
#include "tests/support/hostile_controller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "platform/sync/clock.h"

namespace garvik::testing {

namespace {

using namespace std::chrono_literals;

// The endpoint paths given out here are the ones answer() compares against, so both have to change
// together.
constexpr std::string_view registration =
    R"({"nodeId":"node_hostile","nodeToken":"hostile-token","endpoints":{"heartbeat":"/h","lease":"/l",)"
    R"("result":"/r/{taskId}"},"compatibility":{"protocolVersion":"p3.2","compatible":true}})";
constexpr std::string_view normal_heartbeat = R"({"controller":{"action":"continue","retryAfterMillis":100},"controllers":[]})";
constexpr std::string_view normal_lease = R"({"task":null,"retryAfterMillis":100})";
constexpr std::size_t max_head_bytes = 64 * 1024;

// The length is only announced, which lets a caller send the body in its own pieces. Each
// connection carries a single request, hence "Connection: close".
std::string head(std::uint16_t status, std::uint64_t length) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                     status, status == 200 ? "OK" : "Not Found", length);
}

// Reads one request (head and a Content-Length body); false when the client went away, sent too much or the fake
// is stopping.
bool read_request(int fd, const platform::sync::CancelFlag& stop, std::string& method, std::string& path) {
  std::string data;
  char buffer[16 * 1024];
  std::size_t head_end = std::string::npos;
  std::size_t wanted = 0;
  // One deadline covers the whole request, not each read, so a client that trickles bytes cannot
  // hold the thread longer.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!stop.is_set() && std::chrono::steady_clock::now() < deadline) {
    // The 4 is the blank line "\r\n\r\n" that ends the head: with head_end 100 and a 20-byte body,
    // 124 bytes must be there.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + wanted) {
      const std::string_view line(data.data(), data.find("\r\n"));
      const auto first_space = line.find(' ');
      const auto second_space = line.find(' ', first_space + 1);
      method = std::string(line.substr(0, first_space));
      // For "POST /h?x=1 HTTP/1.1" the spaces are at 4 and 11, so the target is the 6 characters
      // "/h?x=1" and the path "/h". Dropping the query keeps counting and matching by path alone.
      const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
      path = std::string(target.substr(0, target.find('?')));
      return true;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // The receive time-out set in accept_loop() shows up as EAGAIN; going round again is what
    // checks the stop flag and the deadline.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      // Searches all data so far, because the blank line may be split between two reads.
      head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        if (data.size() > max_head_bytes) return false;
        continue;
      }
      // Header names are case-insensitive, so the search runs on a lowered copy. The leading line
      // break ties the match to the start of a header, and 17 is the length of the searched text.
      // Without the header, wanted stays 0.
      std::string lower = data.substr(0, head_end);
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        wanted = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
        if (wanted > (std::size_t{16} << 20)) return false;
      }
    }
  }
  return false;
}

// Sends all bytes unless the client hangs up or the fake stops: true when everything went out.
bool send_all(int fd, std::string_view bytes, const platform::sync::CancelFlag& stop) {
  while (!bytes.empty()) {
    if (stop.is_set()) return false;
    // MSG_NOSIGNAL turns a client's hang-up into an error return; otherwise SIGPIPE could end the
    // whole test process. A send may also take only part of the bytes, so the rest goes round
    // again.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::unique_ptr<HostileController> HostileController::start(Options options) {
  std::unique_ptr<HostileController> fake(new HostileController(options));
  fake->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 at bind, so the system picks a free one and getsockname reads it back. On
  // failure the destructor closes whatever socket was opened.
  if (fake->listener_ < 0 || ::bind(fake->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fake->listener_, 128) != 0 ||
      ::getsockname(fake->listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return nullptr;
  }
  fake->port_ = ntohs(address.sin_port);
  fake->started_ = std::chrono::steady_clock::now();
  // Started last, since the thread reads started_ and the listener. The raw pointer stays valid
  // because the destructor joins the thread.
  fake->acceptor_ = std::thread([raw = fake.get()] { raw->accept_loop(); });
  return fake;
}

HostileController::~HostileController() {
  stop_.set();
  // The acceptor goes first: once it has ended, nothing else changes connections_, and the
  // listener can be closed without a poll still using it.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& connection : connections_) connection.thread.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string HostileController::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::size_t HostileController::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(path);
  return found == requests_.end() ? 0 : found->second;
}

std::size_t HostileController::abandoned_replies() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

void HostileController::accept_loop() {
  while (!stop_.is_set()) {
    if (std::chrono::steady_clock::now() - started_ > options_.lifetime) {
      stop_.set();
      break;
    }
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop notice the stop flag and the lifetime even when no client
    // connects.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this thread raises open_, so the limit cannot be passed between this check and the
    // increment below.
    if (open_.load() >= options_.max_connections) {
      ::close(fd);
      continue;
    }
    // Short socket time-outs let every blocked read or send look at the stop flag again soon.
    timeval slice{.tv_sec = 0, .tv_usec = 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    // Finished connections are joined as new ones come, so a long run keeps no pile of ended threads.
    std::erase_if(connections_, [](Connection& connection) {
      if (!connection.done->load()) return false;
      connection.thread.join();
      return true;
    });
    ++open_;
    // Shared by the thread and the list entry, because entries move when the vector grows or is
    // purged while the thread still needs a fixed flag to set.
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back({std::thread([this, fd, done] {
                              serve(fd);
                              ::close(fd);
                              --open_;
                              done->store(true);
                            }),
                            done});
  }
}

void HostileController::serve(int fd) {
  std::string method;
  std::string path;
  if (!read_request(fd, stop_, method, path)) return;
  {
    // Released before answer(), which may take this mutex itself and can spend a long time
    // sending.
    std::lock_guard lock(mutex_);
    ++requests_[path];
  }
  answer(fd, method, path);
}

void HostileController::answer(int fd, const std::string& method, const std::string& path) {
  if (path == "/v1/distributed/workers/register") {
    (void)send_all(fd, head(200, registration.size()) + std::string(registration), stop_);
    return;
  }
  const bool heartbeat = path == "/h";
  const bool lease = path == "/l";
  if (method != "POST" || !(heartbeat || lease || path.starts_with("/r/"))) {
    (void)send_all(fd, head(404, 2) + "{}", stop_);
    return;
  }
  // Results are always answered normally; only heartbeats and leases can be set to misbehave.
  const Behaviour behaviour = heartbeat ? options_.heartbeat : lease ? options_.lease : Behaviour::normal;
  const std::string_view body = heartbeat ? normal_heartbeat : lease ? normal_lease : std::string_view("{}");
  bool whole = true;
  switch (behaviour) {
    case Behaviour::normal:
      whole = send_all(fd, head(200, body.size()) + std::string(body), stop_);
      break;
    case Behaviour::huge: {
      whole = send_all(fd, head(200, options_.huge_bytes), stop_);
      const std::string zeros(64 * 1024, '0');
      // The last piece is cut to fit: 100000 bytes go out as 65536 and then 34464, matching the
      // announced length.
      for (std::uint64_t sent = 0; whole && sent < options_.huge_bytes; sent += zeros.size()) {
        whole = send_all(fd, std::string_view(zeros).substr(0, std::min<std::uint64_t>(zeros.size(), options_.huge_bytes - sent)),
                         stop_);
      }
      break;
    }
    case Behaviour::drip: {
      // The cut comes before the head is sent, so the announced length is the dripped one. At the
      // default interval the 36-byte lease reply takes about 36 seconds.
      const std::string_view dripped = body.substr(0, 64);
      whole = send_all(fd, head(200, dripped.size()), stop_);
      for (std::size_t at = 0; whole && at < dripped.size(); ++at) {
        whole = send_all(fd, dripped.substr(at, 1), stop_) &&
                platform::sync::sleep_or_cancel(options_.drip_interval, stop_).has_value();
      }
      break;
    }
  }
  // Registration and 404 replies have returned earlier and do not count here.
  if (!whole) {
    std::lock_guard lock(mutex_);
    ++abandoned_;
  }
}

}  // namespace garvik::testing
