// Runs the garvik program as a user would and talks HTTP to it over loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_all(const fs::path& path, std::string_view bytes) {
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
  Program(const fs::path& dir, std::vector<std::string> args) : out_(dir / "stdout"), err_(dir / "stderr") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), GARVIK_PROGRAM);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, GARVIK_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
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

// One HTTP/1.1 exchange on a fresh loopback connection, written out byte for byte.
Reply roundtrip(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Reply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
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

std::string get_request(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + std::string(extra) +
         "\r\n";
}

// A command post; `headers` replaces the JSON content type when it names one itself.
std::string invoke_request(std::string_view body, std::string_view headers = "", std::string_view host = "127.0.0.1") {
  const bool typed = headers.find("Content-Type:") != std::string_view::npos;
  return "POST /api/invoke HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n" +
         (typed ? "" : "Content-Type: application/json\r\n") + "Content-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

std::uint16_t free_port() {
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
  void start(std::vector<std::string> extra = {}) {
    port_ = free_port();
    std::vector<std::string> args = {"--bind", "127.0.0.1", "--port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    program_ = std::make_unique<Program>(dir_, args);
    ASSERT_TRUE(await([&] { return program_->out().find("传统终端界面") != std::string::npos; }))
        << program_->out() << program_->err();
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Program> program_;
};

TEST_F(GarvikWeb, CommandLineMistakesAndHelpEndWithStatusOne) {
  const std::string usage =
      "用法: garvik [--port <端口>] [--bind <地址>] [--dist-dir <目录>]\n       garvik tui   # 启动传统终端界面\n\n"
      "默认以 Web GUI 方式启动并打印浏览器访问地址。";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "error: " + usage + "\n"},
      {{"-h"}, "error: " + usage + "\n"},
      {{"--port", "0"}, "error: --port 需要 1-65535 的数字\n"},
      {{"--port"}, "error: --port 需要一个端口号\n"},
      {{"--port", "1", "tui"}, "error: 未知参数: tui\n" + usage + "\n"},
  };
  for (const auto& [args, text] : cases) {
    Program program(dir_, args);
    EXPECT_EQ(program.exit_code(), 1) << args[0];
    EXPECT_EQ(program.err(), text);
    EXPECT_EQ(program.out(), "");
  }
  Program tui(dir_, {"tui", "--port", "1"});
  EXPECT_EQ(tui.exit_code(), 1);
  EXPECT_TRUE(tui.err().starts_with("error: ")) << tui.err();
  EXPECT_NE(tui.err().find("garvik tui"), std::string::npos) << tui.err();
}

TEST_F(GarvikWeb, ServesTheFrontEndFilesAndCommands) {
  write_all(dir_ / "dist/index.html", "<html><head><title>t</title></head><body></body></html>");
  write_all(dir_ / "dist/assets/app.js", "console.log('app')");
  std::string image(2 << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = char(i * 7);
  write_all(dir_ / "data/pano 1.png", image);
  start({"--dist-dir", (dir_ / "dist").string()});
  EXPECT_TRUE(program_->out().starts_with("Garvik Web GUI 已启动（磁盘目录 " + (dir_ / "dist").string() + "）\n" +
                                          "  本机访问:   http://127.0.0.1:" + std::to_string(port_) + "\n"))
      << program_->out();

  auto redirect = roundtrip(port_, get_request("/"));
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("Location"), "/?window=start");

  auto page = roundtrip(port_, get_request("/?window=start"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body,
            "<html><head><title>t</title><script>window.__GARVIK_WEB__ = true;</script></head><body></body></html>");
  EXPECT_EQ(roundtrip(port_, get_request("/assets/app.js")).body, "console.log('app')");

  std::string encoded;
  for (char c : (dir_ / "data/pano 1.png").string()) encoded += c == '/' ? std::string("%2F") : c == ' ' ? "+" : std::string(1, c);
  auto file = roundtrip(port_, get_request("/api/file?path=" + encoded));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("Content-Type"), "image/png");
  EXPECT_EQ(file.header("Content-Length"), std::to_string(image.size()));
  EXPECT_TRUE(file.body == image);

  auto empty = roundtrip(port_, invoke_request("{}"));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"缺少 cmd"})");

  auto version = roundtrip(port_, invoke_request(R"({"cmd":"get_app_version"})"));
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, R"({"value":{"buildId":"","name":"Garvike","version":"0.4.2"}})");

  auto unknown = roundtrip(port_, invoke_request(R"({"cmd":"open_window"})"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"Command not available in web mode: open_window"})");

  auto broken = roundtrip(port_, invoke_request("not json"));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "");
  EXPECT_TRUE(await([&] { return program_->err().find("web: 请求处理失败: 请求体不是合法 JSON: ") != std::string::npos; }))
      << program_->err();

  // A client that waits for the interim reply before sending a large body.
  const std::string large = R"({"cmd":"get_app_version","args":{"pad":")" + std::string(3 << 20, 'x') + "\"}}";
  auto continued = roundtrip(port_, invoke_request(large, "Expect: 100-continue\r\n"));
  EXPECT_EQ(continued.status, 100);
  EXPECT_NE(continued.body.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_TRUE(continued.body.ends_with(version.body));
}

TEST_F(GarvikWeb, RefusesForeignHostsAndCrossSitePosts) {
  start();
  auto foreign = roundtrip(port_, "GET /api/file?path=/etc/hostname HTTP/1.1\r\nHost: attacker.example:" +
                                     std::to_string(port_) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign.status, 403);
  auto cross_site =
      roundtrip(port_, invoke_request(R"({"cmd":"stop_local_service"})", "Origin: https://attacker.example\r\n"));
  EXPECT_EQ(cross_site.status, 403);
  auto form = roundtrip(port_, invoke_request(R"({"cmd":"cancel_metadata"})", "Content-Type: text/plain\r\n"));
  EXPECT_EQ(form.status, 415);
  // The front end's own posts: Host with the port, and the matching Origin.
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  auto same_origin = roundtrip(port_, invoke_request(R"({"cmd":"get_app_version"})", "Origin: http://" + host + "\r\n", host));
  EXPECT_EQ(same_origin.status, 200);
}

TEST_F(GarvikWeb, BuiltInFrontEndOrItsMissingIndex) {
  start();
  EXPECT_NE(program_->out().find("（内置前端资源）"), std::string::npos);
  auto page = roundtrip(port_, get_request("/?window=start"));
  if (fs::exists(fs::path(GARVIK_WEB_DIST) / "index.html")) {
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("window.__GARVIK_WEB__"), std::string::npos);
  } else {
    EXPECT_EQ(page.status, 500);
    EXPECT_EQ(page.body, "");
    EXPECT_TRUE(await([&] {
      return program_->err().find("web: 请求处理失败: 内置前端资源缺少 index.html（构建时未执行 npm run build）\n") !=
             std::string::npos;
    })) << program_->err();
  }
}

}  // namespace
