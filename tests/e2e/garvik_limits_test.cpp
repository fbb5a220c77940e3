// garvik under hostile and careless clients: malformed requests, idle connections by the thousand, too few
// descriptors or tasks, and bodies too large to hold. Each case ends with the program still serving.

#include <poll.h>
#include <sys/resource.h>

#include <cstdlib>

#include "tests/e2e/program.h"

namespace {

using namespace garvik::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string version_body = R"({"value":{"buildId":"","name":"Garvike","version":"0.4.2"}})";

// A loopback connection that the test holds open; it may send a request head and later read the answer.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(connect_loopback(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }
  // False when the server has stopped taking the bytes (it answered and closed).
  bool send(std::string_view bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += std::size_t(n);
    }
    return true;
  }
  std::string answer() {
    std::string all;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, std::size_t(n));
    return all;
  }

 private:
  int fd_ = -1;
};

std::string head_of(std::string_view request) { return std::string(request.substr(0, request.find("\r\n\r\n") + 4)); }

// A field of /proc/<pid>/status in kB.
long status_kb(pid_t pid, std::string_view field) {
  std::istringstream status(read_all("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

class GarvikLimits : public GarvikWeb {
 protected:
  // The program answers a command on a fresh connection.
  bool serves() {
    auto reply = roundtrip(port_, invoke_request(R"({"cmd":"get_app_version"})"));
    return reply.status == 200 && reply.body == version_body;
  }

  // Starts the program with at most `files` descriptors; the test's own limit is restored at once.
  void start_with_file_limit(rlim_t files) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit lowered = own;
    lowered.rlim_cur = files;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    start();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
};

TEST_F(GarvikLimits, OversizedOrMalformedRequestsAreAnsweredAndServingGoesOn) {
  start();
  const std::string chunked =
      "POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n19\r\n{\"cmd\":\"get_app_version\"}\r\n0\r\n";
  const std::pair<std::string, int> cases[] = {
      {chunked + "X-Trailer: " + std::string(65'536, 'a') + "\r\n\r\n", 431},
      {chunked + "X-Trailer: " + std::string(200'000, 'a') + "\r\n\r\n", 431},
      {get_request("/", "X-Big: " + std::string(70'000, 'a') + "\r\n"), 431},
      {"GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
  };
  for (const auto& [request, status] : cases) {
    EXPECT_EQ(roundtrip(port_, request).status, status) << request.substr(0, 120);
    EXPECT_TRUE(serves());
  }
  auto fine = roundtrip(port_, chunked + "\r\n");
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, version_body);
}

TEST_F(GarvikLimits, IdleClientsBeyondTheDescriptorLimitDoNotStopServing) {
  start_with_file_limit(1024);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1100; ++i) idle.push_back(std::make_unique<Client>(port_));
  EXPECT_TRUE(serves());
  // The idle ones the program let go were closed for good, not left holding descriptors.
  const auto open_descriptors = [&] {
    return std::distance(fs::directory_iterator("/proc/" + std::to_string(program_->pid()) + "/fd"),
                         fs::directory_iterator());
  };
  EXPECT_LT(open_descriptors(), 512);
  idle.clear();
  EXPECT_TRUE(serves());
}

// Runs the program in a pids control group of its own whose limit leaves it a few tasks more than it has.
TEST_F(GarvikLimits, IdleClientsBeyondTheTaskLimitDoNotEndTheProgram) {
  const fs::path group = fs::path("/sys/fs/cgroup/pids") / ("garvik-e2e-" + std::to_string(::getpid()));
  std::error_code ec;
  if (!fs::create_directory(group, ec) || !fs::exists(group / "pids.max")) {
    fs::remove(group, ec);
    GTEST_SKIP() << "no writable pids control group here; the thread-start failure path is left untested";
  }
  start();
  const long tasks = status_kb(program_->pid(), "Threads:");
  ASSERT_GT(tasks, 0);
  write_all(group / "pids.max", std::to_string(tasks + 30));
  write_all(group / "cgroup.procs", std::to_string(program_->pid()));
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 400; ++i) idle.push_back(std::make_unique<Client>(port_));
  EXPECT_TRUE(serves());
  EXPECT_TRUE(serves());
  EXPECT_NE(program_->err().find("web: cannot start a thread for connection"), std::string::npos) << program_->err();
  idle.clear();
  program_.reset();
  EXPECT_TRUE(await([&] { return fs::remove(group, ec); })) << ec.message();
}

TEST_F(GarvikLimits, RefusedRequestsAreAnsweredBeforeTheirBodyIsRead) {
  start();
  const std::string huge = "Content-Length: 62914560\r\n";
  const std::pair<std::string, int> cases[] = {
      {"POST /api/invoke HTTP/1.1\r\nHost: attacker.example\r\nContent-Type: application/json\r\n" + huge + "\r\n", 403},
      {"POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" + huge + "\r\n", 415},
      {"POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nOrigin: http://a.example\r\n" +
           huge + "\r\n",
       403},
  };
  for (const auto& [head, status] : cases) {
    Client client(port_);
    ASSERT_TRUE(client.send(head));
    const std::string answer = client.answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(status))) << head << answer.substr(0, 80);
  }
}

TEST_F(GarvikLimits, LargeBodiesInFlightAreBoundedInMemory) {
  start();
  // Each announces the largest body allowed; two may be in flight, the others are turned away at once.
  const std::string head = head_of(invoke_request(std::string(64 << 20, ' ')));
  std::vector<std::unique_ptr<Client>> senders;
  for (int i = 0; i < 6; ++i) {
    senders.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(senders.back()->send(head));
  }
  std::vector<pollfd> watch;
  for (const auto& sender : senders) watch.push_back({.fd = sender->fd(), .events = POLLIN, .revents = 0});
  int answered = 0;
  ASSERT_TRUE(await([&] {
    ::poll(watch.data(), watch.size(), 0);
    answered = int(std::count_if(watch.begin(), watch.end(), [](const pollfd& p) { return p.revents != 0; }));
    return answered >= 4;
  }));
  EXPECT_EQ(answered, 4);
  for (std::size_t i = 0; i < senders.size(); ++i) {
    if (watch[i].revents != 0) {
      EXPECT_TRUE(senders[i]->answer().starts_with("HTTP/1.1 503"));
    }
  }
  senders.clear();
  // The two readers give their share back once they see their clients gone, a moment after the close.
  EXPECT_TRUE(await([&] { return serves(); }));
}

TEST_F(GarvikLimits, ALargeCommandBodyCostsLittleMoreThanItsValue) {
  start();
  std::string body = R"({"cmd":"get_app_version","args":[)";
  const std::size_t elements = 8 << 20;
  body.reserve(body.size() + 2 * elements + 2);
  for (std::size_t i = 0; i < elements; ++i) body += "0,";
  body.back() = ']';
  body += '}';
  const pid_t pid = program_->pid();
  const long before = status_kb(pid, "VmRSS:");
  write_all("/proc/" + std::to_string(pid) + "/clear_refs", "5");  // restarts the peak count
  auto reply = roundtrip(port_, invoke_request(body));
  EXPECT_EQ(reply.status, 200);
  const long peak = status_kb(pid, "VmHWM:");
  EXPECT_LT(peak - before, 10 * long(body.size() / 1024)) << "peak " << peak << " kB from " << before << " kB";
}

}  // namespace
