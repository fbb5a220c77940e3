/*
 * Tests the program lookup, the proxy preflight and the controller launch with real sockets and
 * child processes. The fixture gives each test its own folder, environment and runtime. A shell
 * script takes node's place and writes down how it was started; the tests read those files after
 * the launch returns. The tear-down stops a child that is still recorded, so tests may end with
 * one running.
 */
#include "service/local_controller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http/server.h"

namespace garvik::service {
namespace {

namespace fs = std::filesystem;
using platform::process::FixedEnvironment;

// A constant clock; the launch context takes a plain function pointer.
std::int64_t fixed_millis() { return 1234; }

// Proxy and code stay unset unless given. A proxy of 0 counts as given, and so reaches the range
// check.
LaunchRequest on_port(std::uint16_t port, std::optional<std::uint16_t> proxy = std::nullopt,
                      std::optional<std::string> code = std::nullopt) {
  LaunchRequest request;
  request.controller_port = port;
  request.proxy_port = proxy;
  request.pairing_code = std::move(code);
  return request;
}

// A file that cannot be opened reads as empty text, so a missing record shows up as a failed
// comparison.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback TCP listener on a free port, for the proxy preflight.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  // Nothing here accepts connections: the kernel completes a connect to a listening socket by
  // itself, which is all the preflight needs.
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 4);
    // The zeroed address asked for port 0, which lets the kernel pick a free one; this reads back
    // its choice.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// A number the kernel has just handed out and got back, so a connect to it is refused as long as
// no other program takes it.
std::uint16_t closed_port() {
  Listener listener;
  return listener.port;  // closed again when the listener goes
}

class LocalControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep parallel runs and neighbouring tests out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("garvik-local-controller-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "server.js") << "// never run\n";
    // The data folder is derived from HOME, so the queue folder lands inside the test folder and
    // not in the user's own home.
    environment_.set("HOME", (dir_ / "home").string());
    environment_.set("GARVIK_SERVICE_SCRIPT", (dir_ / "server.js").string());
  }
  // The child runs in a session of its own and would outlive the test if it were not stopped here.
  void TearDown() override {
    (void)runtime_.with([](NodeRuntimeState& state) { stop_controller_process(state); });
    fs::remove_all(dir_);
  }

  // A stand-in for node: records its environment, arguments and pid, then serves /health on $PORT when `serve`.
  // The system's interpreter where there is one: a version manager's shim on PATH can take seconds to start on a
  // busy machine, longer than the health wait allows.
  static std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

  // The starts file is appended to while the other records are overwritten, so its line count is
  // the number of starts. Through exec the server or the sleep takes over the shell's process, so
  // the pid the launch recorded is the one that a stop has to reach. The descriptor list is read
  // through the shell's pid, since ls would otherwise show its own.
  void fake_node(bool serve) {
    const fs::path program = dir_ / "fake-node";
    std::ofstream(program) << "#!/bin/sh\n"
                           << "env > '" << (dir_ / "env").string() << "'\n"
                           << "echo \"$@\" > '" << (dir_ / "args").string() << "'\n"
                           << "echo $$ >> '" << (dir_ / "starts").string() << "'\n"
                           << "ls /proc/$$/fd > '" << (dir_ / "fds").string() << "'\n"
                           << (serve ? "exec " + python() + " -c 'import http.server, os\n"
                                       "class H(http.server.BaseHTTPRequestHandler):\n"
                                       "  def do_GET(self):\n"
                                       "    self.send_response(200); self.end_headers(); self.wfile.write(b\"{}\")\n"
                                       "  def log_message(self, *args): pass\n"
                                       "http.server.HTTPServer((\"127.0.0.1\", int(os.environ[\"PORT\"])), H)"
                                       ".serve_forever()'\n"
                                     : "exec sleep 30\n");
    // The script is started directly as the program, so it has to be executable.
    fs::permissions(program, fs::perms::owner_all);
    environment_.set("GARVIK_NODE_BIN", program.string());
  }

  std::expected<void, Error> launch(LaunchRequest request) {
    // Empty places leave the environment variables as the only source of candidates, so nothing
    // lying beside the test program can be picked up. A hundred pauses of 20 ms give the
    // interpreter about 2 seconds to start, plus the probe times.
    LaunchContext context{.environment = environment_, .runtime = runtime_, .unix_millis = fixed_millis,
                          .places = {}, .health_attempts = 100, .health_pause = std::chrono::milliseconds(20)};
    return launch_controller_service(request, context);
  }

  fs::path dir_;
  FixedEnvironment environment_;
  GuardedNodeRuntime runtime_;
};

TEST(ProgramLookup, CandidatesInOrderAndTheFirstRegularFileWins) {
  const ProgramPlaces places{.working_dir = "/w", .executable_dir = "/d"};
  const auto scripts = service_script_candidates(FixedEnvironment{{"GARVIK_SERVICE_SCRIPT", "/x/s.js"}}, places);
  ASSERT_EQ(scripts.size(), 11u);
  // Entry 0 is the named script and entries 1 to 4 come from the working folder, so entry 5 is the
  // first one beside the executable.
  EXPECT_EQ(scripts[0], "/x/s.js");
  EXPECT_EQ(scripts[1], "/w/service-runtime/server.js");
  EXPECT_EQ(scripts[2], "/w/../service-runtime/server.js");
  EXPECT_EQ(scripts[5], "/d/service-runtime/server.js");
  EXPECT_EQ(scripts[6], "/d/../Resources/service-runtime/server.js");
  EXPECT_EQ(service_script_candidates(FixedEnvironment{}, {}).size(), 0u);
  EXPECT_EQ(node_program_candidates(FixedEnvironment{}, places),
            std::vector<fs::path>{"/d/garvik-service-runtime"});

  const fs::path dir = fs::temp_directory_path() / ("garvik-lookup-" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file") << "x";
  // The folder exists but is not a regular file, so the search has to pass over it. The first two
  // entries alone serve as the failing case.
  const std::vector<fs::path> candidates = {dir / "missing", dir / "folder", dir / "file"};
  EXPECT_EQ(find_runtime_program(candidates, "X"), dir / "file");
  auto none = find_runtime_program(std::span(candidates).first(2), "Garvik controller service");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Garvik controller service was not found. Build or install the bundled Garvik node runtime first.");
  fs::remove_all(dir);
}

TEST(ProxyPreflight, ConnectsWithoutSendingOrSaysWhyNot) {
  Listener listener;
  EXPECT_EQ(preflight_proxy_port(listener.port, std::chrono::seconds(15)),
            "http://127.0.0.1:" + std::to_string(listener.port));
  auto refused = preflight_proxy_port(closed_port(), std::chrono::seconds(15));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "无法连接代理端口");
  // The message shows only the outer context; the system's own reason has to be kept as a cause.
  EXPECT_FALSE(refused.error().causes().empty());
}

TEST_F(LocalControllerTest, RefusalsBeforeAnyChildStarts) {
  // 1023 is the highest refused port. This check comes before the lookups, so the fake node is not
  // needed yet.
  EXPECT_EQ(launch(on_port(1023)).error().message(), "Controller port must be between 1024 and 65535.");
  fake_node(false);
  const std::uint16_t port = closed_port();
  // The proxy is checked after the script is found, so these two cases rely on the server.js made
  // by the set-up.
  EXPECT_EQ(launch(on_port(port, 0)).error().message(),
            "Proxy port must be between 1 and 65535.");
  EXPECT_EQ(launch(on_port(port, closed_port())).error().message(),
            "Controller proxy preflight failed: 无法连接代理端口");
  environment_.set("GARVIK_SERVICE_SCRIPT", (dir_ / "missing.js").string());
  EXPECT_EQ(launch(on_port(port)).error().message(),
            "Garvik controller service was not found. Build or install the bundled Garvik node runtime first.");
  // The fake node creates this file when it runs, so its absence shows that none of the launches
  // got as far as a child.
  EXPECT_FALSE(fs::exists(dir_ / "starts"));
}

TEST_F(LocalControllerTest, AHealthyControllerIsAdoptedWithoutAChild) {
  // Answers every request alike, which is enough to pass for a healthy controller.
  auto server = platform::http::Server::start({}, [](const platform::http::ServerRequest&) {
    platform::http::ServerResponse response;
    response.body = "{}";
    return response;
  });
  ASSERT_TRUE(server);
  environment_.set("GARVIK_SERVICE_SCRIPT", (dir_ / "missing.js").string());  // never looked for
  // Proxy port 0 is refused on the way to a start, so success here shows that adoption comes
  // before that check.
  ASSERT_TRUE(launch(on_port((*server)->port(), 0)));
  // The values are copied out, so nothing refers to the guarded state after the call.
  auto state = runtime_.with([](NodeRuntimeState& s) { return std::pair(s.controller.has_value(), s.controller_url); });
  EXPECT_FALSE(state->first);
  EXPECT_EQ(state->second, "http://127.0.0.1:" + std::to_string((*server)->port()));
}

TEST_F(LocalControllerTest, AChildThatNeverAnswersIsKilledAndForgotten) {
  fake_node(false);
  // The fake only sleeps and can never become healthy, so three short probes are enough to reach
  // the time-out.
  LaunchContext context{.environment = environment_, .runtime = runtime_, .unix_millis = fixed_millis,
                        .places = {}, .health_attempts = 3, .health_pause = std::chrono::milliseconds(10)};
  auto failed = launch_controller_service(on_port(closed_port()), context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Garvik controller service did not become ready in time.");
  EXPECT_FALSE(*runtime_.with([](NodeRuntimeState& s) { return s.controller.has_value(); }));
  // The queue folder is made before the spawn and stays after a failed launch.
  EXPECT_TRUE(fs::exists(dir_ / "home/.local/share/Garvik/area-jobs"));
}

TEST_F(LocalControllerTest, TheChildGetsItsSettingsOnlyThroughTheEnvironment) {
  // The fake has to answer the health probe here, or the launch would kill it before trying to
  // connect.
  fake_node(true);
  ::setenv("ALL_PROXY", "http://elsewhere:1", 1);
  ::setenv("HTTP_PROXY", "http://old:1", 1);
  Listener proxy;
  const std::uint16_t port = closed_port();
  // A descriptor a library opened without close-on-exec must not reach the child.
  constexpr int leaky = 57;
  // A descriptor made by dup2 does not inherit close-on-exec, so 57 would reach the child unless
  // the spawn closes it.
  ASSERT_EQ(::dup2(proxy.fd, leaky), leaky);
  auto launched = launch(on_port(port, proxy.port, "CODE-42"));
  ::close(leaky);
  ::unsetenv("ALL_PROXY");
  ::unsetenv("HTTP_PROXY");
  // The fake accepts no connect call; with a code the launch asks for one, so only the start itself is judged.
  ASSERT_FALSE(launched);
  // Either text comes from the connect step, which shows that the health check before it had
  // passed.
  EXPECT_TRUE(launched.error().message().starts_with("Controller rejected this connection") ||
              launched.error().message().starts_with("Controller response could not be read"))
      << launched.error().message();

  const std::string env = read_all(dir_ / "env");
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port);
  for (const std::string& line : {"PORT=" + std::to_string(port), std::string("GARVIK_WORKER_PAIRING_CODE=CODE-42"),
                                 "HTTP_PROXY=" + proxy_url, "HTTPS_PROXY=" + proxy_url, "http_proxy=" + proxy_url,
                                 "https_proxy=" + proxy_url, std::string("NO_PROXY=127.0.0.1,localhost"),
                                 std::string("NODE_USE_ENV_PROXY=1"),
                                 "GARVIK_AREA_JOB_STATE_FILE=" + (dir_ / "home/.local/share/Garvik/area-jobs/queue.json").string()}) {
    // The line breaks on both sides force a match of the whole line, so PORT=80 would not be found
    // in PORT=8080.
    EXPECT_NE(env.find("\n" + line + "\n"), std::string::npos) << line << "\n" << env;
  }
  // Both old values were set in this process, whose environment the child inherits: ALL_PROXY has
  // to be gone, and HTTP_PROXY replaced and not listed twice.
  EXPECT_EQ(env.find("ALL_PROXY"), std::string::npos);
  EXPECT_EQ(env.find("http://old:1"), std::string::npos);
  EXPECT_EQ(read_all(dir_ / "args"), (dir_ / "server.js").string() + "\n");
  // The listing has one descriptor per line; the line break put in front lets the first line match
  // too.
  EXPECT_EQ(("\n" + read_all(dir_ / "fds")).find("\n57\n"), std::string::npos) << read_all(dir_ / "fds");

  // The child stays recorded after a failed connect, in a session of its own.
  auto pid = runtime_.with([](NodeRuntimeState& s) { return s.controller ? s.controller->child.pid() : 0; });
  ASSERT_NE(*pid, 0);
  // A session's id is the pid of the process that created it, so equality shows that the child
  // leads its own.
  EXPECT_EQ(::getsid(*pid), *pid);
}

TEST_F(LocalControllerTest, ConcurrentLaunchesStartOneChild) {
  fake_node(true);
  const std::uint16_t port = closed_port();
  std::expected<void, Error> first, second;
  // Whichever thread takes the launch mutex first starts the child. The other waits, finds the
  // port healthy and adopts it, so both succeed.
  std::thread a([&] { first = launch(on_port(port)); });
  std::thread b([&] { second = launch(on_port(port)); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  std::string starts = read_all(dir_ / "starts");
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << starts;
  auto pid = runtime_.with([](NodeRuntimeState& s) { return s.controller ? s.controller->child.pid() : 0; });
  // Signal 0 delivers nothing and only tests that the process exists, so the second launch did not
  // stop the first one's child.
  EXPECT_EQ(::kill(*pid, 0), 0);
}

TEST(WorkerController, WaitStatusTexts) {
  using platform::process::describe_wait_status;
  // These are raw Linux wait statuses: the exit code sits in the second byte, so 3 becomes 768,
  // the signal number is in the low seven bits, and 0x80 marks a core dump.
  EXPECT_EQ(describe_wait_status(3 << 8), "exit status: 3");
  EXPECT_EQ(describe_wait_status(SIGKILL), "signal: 9");
  EXPECT_EQ(describe_wait_status(SIGABRT | 0x80), "signal: 6 (core dumped)");
  const std::string code = random_pairing_code();
  EXPECT_EQ(code.size(), 19u);
  // Two draws from 32 to the power of 16 codes are practically never equal, so this comparison
  // does not fail by chance.
  EXPECT_NE(code, random_pairing_code());
}

}  // namespace
}  // namespace garvik::service
