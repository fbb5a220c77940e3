#pragma once
// Running the garvik program as a user would, and talking HTTP/1.1 to it over loopback, for end-to-end tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace garvik::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_all(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Waits for a condition that the program brings about, within a bound.
template <class F>
bool await(F condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A run of the program with its standard output and error captured in files. The destructor ends it.
class Program {
 public:
  // `environment` is added to this process's own variables (replacing those of the same name). `program` is the
  // path of another program to run instead, such as node.
  Program(const fs::path& dir, std::vector<std::string> args, const std::map<std::string, std::string>& environment = {},
          std::string program = GARVIK_PROGRAM)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      if (!environment.contains(variable.substr(0, variable.find('=')))) variables.push_back(variable);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, once the program has ended by itself within the bound.
  std::optional<int> exit_code() {
    await([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      return status_.has_value();
    });
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  void signal(int number) const { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }

  std::string out() const { return read_all(out_); }
  std::string err() const { return read_all(err_); }

 private:
  pid_t pid_ = 0;
  fs::path out_;
  fs::path err_;
  std::optional<int> status_;
};

struct Reply {
  int status = 0;
  std::string head;
  std::string body;

  std::string header(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const auto at = head.find(key);
    if (at == std::string::npos) return "<none>";
    const auto start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// How long a read or send on a test's connection waits for the program: a command that starts a helper program
// can take many seconds on a busy machine, and a program that never answers still fails the test in its time.
constexpr std::chrono::seconds reply_limit = 60s;
// For a request the test holds open while it does other things (one that waits for a cancel, say): it outlasts
// every wait the test makes meanwhile, so that the test's own wait for the reply decides, never the socket.
constexpr std::chrono::seconds held_reply_limit = 100s;

// A socket connected to the port on 127.0.0.1 whose reads and sends give up after `limit`, or -1.
inline int connect_loopback(std::uint16_t port, std::chrono::seconds limit = reply_limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{.tv_sec = limit.count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.1 exchange on a fresh loopback connection, written out byte for byte.
inline Reply roundtrip(std::uint16_t port, const std::string& request, std::chrono::seconds limit = reply_limit) {
  const int fd = connect_loopback(port, limit);
  Reply reply;
  if (fd < 0) return reply;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  std::string all;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, std::size_t(n));
  ::close(fd);
  const auto split = all.find("\r\n\r\n");
  if (all.size() < 12 || split == std::string::npos) return reply;
  reply.status = std::stoi(all.substr(9, 3));
  reply.head = all.substr(0, split + 2);
  reply.body = all.substr(split + 4);
  return reply;
}

inline std::string get_request(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + std::string(extra) +
         "\r\n";
}

// A command post; `headers` replaces the JSON content type when it names one itself.
inline std::string invoke_request(std::string_view body, std::string_view headers = "", std::string_view host = "127.0.0.1") {
  const bool typed = headers.find("Content-Type:") != std::string_view::npos;
  return "POST /api/invoke HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n" +
         (typed ? "" : "Content-Type: application/json\r\n") + "Content-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class GarvikWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("garvik-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    program_.reset();
    fs::remove_all(dir_);
  }

  // Starts the server on a free loopback port and waits for its banner.
  void start(std::vector<std::string> extra = {}, const std::map<std::string, std::string>& environment = {}) {
    port_ = free_port();
    std::vector<std::string> args = {"--bind", "127.0.0.1", "--port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    program_ = std::make_unique<Program>(dir_, args, environment);
    ASSERT_TRUE(await([&] { return program_->out().find("传统终端界面") != std::string::npos; }))
        << program_->out() << program_->err();
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Program> program_;
};

// A started program driven through /api/invoke, as the front end (or curl) drives it.
class GarvikCommands : public GarvikWeb {
 protected:
  using Json = nlohmann::json;

  // The reply body of one command: {"value": ...} or {"error": "..."}. `limit` as for roundtrip.
  Json invoke(const std::string& command, const Json& args = Json::object(),
              std::chrono::seconds limit = reply_limit) {
    const Json body = {{"cmd", command}, {"args", args}};
    const Reply reply = roundtrip(port_, invoke_request(body.dump()), limit);
    Json parsed = Json::parse(reply.body, nullptr, false);
    EXPECT_EQ(reply.status, parsed.contains("error") ? 400 : 200) << command << ": " << reply.body;
    return parsed;
  }
  Json value_of(const std::string& command, const Json& args = Json::object()) {
    Json reply = invoke(command, args);
    EXPECT_TRUE(reply.contains("value")) << command << ": " << reply.dump();
    return reply.value("value", Json());
  }
  std::string error_of(const std::string& command, const Json& args, std::chrono::seconds limit = reply_limit) {
    Json reply = invoke(command, args, limit);
    EXPECT_TRUE(reply.contains("error")) << command << ": " << reply.dump();
    return reply.value("error", "");
  }
};

}  // namespace garvik::e2e
