/*
 * Exercises the node runtime commands by name through the command registry, with JSON arguments
 * and replies, against real child processes. The base fixture places `sleep` children straight
 * into services_.node_runtime, then compares the replies with that state and with what the system
 * says about the pids. The derived fixture starts workers through the command itself, using a stub
 * program and a small HTTP server that plays both controller and proxy. Children made by the
 * fixture are ended by the base destructor, those made by the command by the derived one, which
 * runs first.
 */
#include "commands/node_runtime_commands.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "commands/registry.h"
#include "platform/http/server.h"

// POSIX leaves the declaration of environ to the program; spawn_sleep() passes it on to its
// children.
extern char** environ;

namespace garvik::commands {
namespace {

namespace json = platform::json;

// Goes through find_command, so the registered name and the reading of the arguments are tested
// along with the command. Tests that expect a refusal use this directly; call() is for those that
// expect success.
std::expected<json::Value, Error> invoke(std::string_view name, const json::Value& args, Services& services) {
  const Command* command = find_command(name);
  if (command == nullptr) return std::unexpected(Error("no such command"));
  return command->run(name, args, services, {});
}

// Records real `sleep` children as integrated workers and a controller, and never lets one outlive the test.
class NodeRuntimeCommandsTest : public ::testing::Test {
 protected:
  NodeRuntimeCommandsTest() { services_.lan_probe = "127.0.0.1"; }
  ~NodeRuntimeCommandsTest() override {
    for (pid_t pid : started_) {
      // With WNOHANG, 0 means the child is still running. A positive result has just collected it
      // and -1 means a command already did; neither may be followed by kill(), since the pid could
      // by then belong to another process.
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  // The pid is kept twice: in the returned Child, which a command may kill, and in started_ for
  // the clean-up. Tests rely on started_ being in spawn order, so started_[0] is the first child
  // made.
  platform::process::Child spawn_sleep() {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    started_.push_back(pid);
    return platform::process::Child(pid);
  }

  // Records a worker without going through start_worker_node, so no controller, proxy or stub is
  // needed. The URL is stored as given and should already be in normalised form for a stop filter
  // to match it.
  void add_worker(std::string url, std::string name, std::int64_t started) {
    (void)services_.node_runtime.with([&](service::NodeRuntimeState& runtime) {
      // The command deliberately contains a pairing code, for the test that looks for SECRET in
      // the status.
      runtime.workers.push_back({.command = "garvik-worker run --server \"" + url +
                                            "\" --pairing-code \"SECRET-1\" --name \"" + name + "\"",
                                 .server_url = url,
                                 .node_name = name,
                                 .started_at_millis = started,
                                 .child = spawn_sleep(),
                                 .log_path = std::nullopt});
    });
  }

  // A failure is noted and null returned, so the test goes on to its next check.
  json::Value call(std::string_view command, const json::Value& args) {
    auto result = invoke(command, args, services_);
    EXPECT_TRUE(result) << command << ": " << result.error().message();
    return result ? *result : json::Value();
  }

  // Keeps the order of the status, which is the order in which the workers were recorded.
  std::vector<std::string> worker_urls(const json::Value& status) {
    std::vector<std::string> urls;
    for (const auto& worker : status["workers"]) urls.push_back(worker["serverUrl"]);
    return urls;
  }

  // Integrated workers are the stub program, which only records how it was started.
  platform::process::FixedEnvironment environment_{{"GARVIK_WORKER_BIN", GARVIK_STUB_WORKER}};
  // Built from environment_ and therefore declared after it. StartWorkerNodeTest changes
  // environment_ later still, and the commands see that change.
  Services services_{1, environment_};
  std::vector<pid_t> started_;
};

TEST_F(NodeRuntimeCommandsTest, EmptyStatusHasEveryKeyAndOneLoopbackUrlForTheGivenPort) {
  // Compares the whole text: keys without a value must appear as null or "", not be left out. The
  // port given shows up only in lanUrls.
  EXPECT_EQ(call("get_node_runtime_status", {{"controllerPort", 9123}}).dump(),
            R"({"controllerCommand":"","controllerManaged":false,"controllerPid":null,"controllerRunning":false,)"
            R"("controllerStartedAtMillis":null,"lanUrls":["http://127.0.0.1:9123"],"workerCommand":"",)"
            R"("workerPid":null,"workerRunning":false,"workerStartedAtMillis":null,"workers":[]})");
}

TEST_F(NodeRuntimeCommandsTest, StatusDescribesTheNewestWorkerAndMasksPairingCodes) {
  add_worker("http://a:8787", "first", 100);
  add_worker("http://b:8787", "second", 200);
  // Port 0 will do, since the status uses it only to build the LAN URL.
  const json::Value status = call("get_node_runtime_status", {{"controllerPort", 0}});
  EXPECT_EQ(status["workerRunning"], true);
  EXPECT_EQ(status["workerPid"], started_[1]);
  EXPECT_EQ(status["workerStartedAtMillis"], 200);
  EXPECT_EQ(worker_urls(status), (std::vector<std::string>{"http://a:8787", "http://b:8787"}));
  EXPECT_EQ(status["workers"][0]["nodeName"], "first");
  EXPECT_EQ(status["workers"][0]["pid"], started_[0]);
  // Searches the entire reply, because the command text appears both in the worker list and in
  // workerCommand.
  EXPECT_EQ(status.dump().find("SECRET"), std::string::npos);

  // A worker that ended disappears at the next status; the newest remaining one is described.
  ::kill(started_[1], SIGKILL);
  // kill() returns before the child is gone, and a status taken too early would still list it. The
  // wait blocks until it has ended, and WNOWAIT leaves the exit status for the command's own
  // reaping to collect.
  siginfo_t info{};
  ::waitid(P_PID, id_t(started_[1]), &info, WEXITED | WNOWAIT);  // it has ended, still uncollected
  const json::Value after = call("get_node_runtime_status", {{"controllerPort", 0}});
  EXPECT_EQ(worker_urls(after), (std::vector<std::string>{"http://a:8787"}));
  EXPECT_EQ(after["workerPid"], started_[0]);
}

TEST_F(NodeRuntimeCommandsTest, ControllerKeysFromTheManagedChildOrTheAdoptedUrl) {
  (void)services_.node_runtime.with([](service::NodeRuntimeState& runtime) {
    // An address without a child is what adopting a foreign controller leaves behind: running, but
    // not managed and without a pid.
    runtime.controller_url = "http://127.0.0.1:8787";
  });
  json::Value status = call("get_node_runtime_status", {{"controllerPort", 8787}});
  EXPECT_EQ(status["controllerRunning"], true);
  EXPECT_EQ(status["controllerManaged"], false);
  EXPECT_EQ(status["controllerPid"], nullptr);

  (void)services_.node_runtime.with([&](service::NodeRuntimeState& runtime) {
    // The address stays set, so this checks that a child makes the controller managed even beside
    // an adopted address.
    runtime.controller = service::ManagedControllerProcess{.command = "node /srv/server.js",
                                                            .started_at_millis = 5,
                                                            .child = spawn_sleep()};
  });
  status = call("get_node_runtime_status", {{"controllerPort", 8787}});
  EXPECT_EQ(status["controllerRunning"], true);
  EXPECT_EQ(status["controllerManaged"], true);
  EXPECT_EQ(status["controllerPid"], started_[0]);
  EXPECT_EQ(status["controllerCommand"], "node /srv/server.js");

  // Stopping forgets both the child and the adopted address.
  status = call("stop_controller_node", {{"controllerPort", 8787}});
  EXPECT_EQ(status["controllerRunning"], false);
  EXPECT_EQ(status["controllerManaged"], false);
  // -1 says there is no such child to wait for any more: it was not only killed but waited for. A
  // result of 0 would mean it still runs.
  EXPECT_EQ(::waitpid(started_[0], nullptr, WNOHANG), -1);  // killed and collected
}

TEST_F(NodeRuntimeCommandsTest, StopWorkerNodeFiltersByTheNormalisedUrl) {
  add_worker("http://a:8787", "a", 1);
  add_worker("http://b:8787", "b", 2);
  add_worker("http://c:8787", "c", 3);
  json::Value status = call("stop_worker_node", {{"controllerPort", 1}, {"serverUrl", "  http://b:8787//  "}});
  EXPECT_EQ(worker_urls(status), (std::vector<std::string>{"http://a:8787", "http://c:8787"}));
  // A URL that matches no worker is not an error; the status simply comes back with both remaining
  // workers.
  status = call("stop_worker_node", {{"controllerPort", 1}, {"serverUrl", "http://nobody"}});
  EXPECT_EQ(worker_urls(status).size(), 2u);
  // Blank is not a URL that matches nothing: it stops all that are left.
  status = call("stop_worker_node", {{"controllerPort", 1}, {"serverUrl", "  "}});
  EXPECT_TRUE(worker_urls(status).empty());
  EXPECT_EQ(status["workerRunning"], false);
}

TEST_F(NodeRuntimeCommandsTest, StopLocalServiceStopsEverythingAndAnswersZero) {
  // Called first with nothing recorded, to show that stopping is harmless when there is nothing to
  // stop.
  EXPECT_EQ(call("stop_local_service", nullptr), 0);
  add_worker("http://a:8787", "a", 1);
  (void)services_.node_runtime.with([&](service::NodeRuntimeState& runtime) {
    runtime.controller = service::ManagedControllerProcess{.command = "node s.js", .started_at_millis = 1,
                                                            .child = spawn_sleep()};
    runtime.controller_url = "http://127.0.0.1:8787";
  });
  EXPECT_EQ(call("stop_local_service", nullptr), 0);
  // The command's 0 says nothing about the outcome, so the state is looked at directly.
  auto empty = services_.node_runtime.with([](service::NodeRuntimeState& runtime) {
    return runtime.workers.empty() && !runtime.controller && !runtime.controller_url;
  });
  // with() returns an expected, so both the lock and the answer inside have to be good.
  EXPECT_TRUE(empty && *empty);
}

// An exception thrown inside with() reaches its caller and leaves the state unusable from then on.
// Commands that lock it must answer with an error instead of working on a state that may be half
// changed.
TEST_F(NodeRuntimeCommandsTest, AnUnusableStateFailsEveryLockingCommand) {
  EXPECT_THROW((void)services_.node_runtime.with([](service::NodeRuntimeState&) -> int { throw std::logic_error("x"); }),
               std::logic_error);
  for (std::string_view command : {"get_node_runtime_status", "stop_worker_node", "stop_controller_node",
                                   "stop_local_service"}) {
    auto result = invoke(command, {{"controllerPort", 1}}, services_);
    ASSERT_FALSE(result) << command;
    EXPECT_EQ(result.error().message(), "Node runtime state is unavailable.");
  }
  // A command that does not touch the node runtime goes on working.
  EXPECT_TRUE(invoke("get_app_version", nullptr, services_));
}

// A controller on loopback that accepts one pairing code and answers the channel probe with the bytes asked for, or
// with `probe_status`.
class FakeController {
 public:
  // The handler captures `this`, so the object has to stay where it was built; its atomic member
  // already rules out copying and moving.
  FakeController() {
    auto server = platform::http::Server::start({}, [this](const platform::http::ServerRequest& request) {
      platform::http::ServerResponse response;
      if (request.target == "/health") {
        response.status = 200;
      } else if (request.target == "/v1/distributed/connect") {
        // Only the exact code is accepted. The requests of StartWorkerNodeTest send it with blanks
        // around it, so getting past this point shows that it was trimmed. A body without the key
        // counts as an empty code.
        const bool accepted = json::Value::parse(request.body).value("pairingCode", "") == "-CODE_1";
        response.status = accepted ? 200 : 403;
        response.body = accepted ? R"({"ok":true,"controller":{"name":"Desk Controller","protocolVersion":"p3.2"}})"
                                 : R"({"error":"invalid_pairing_code"})";
      } else if (request.target.starts_with("/v1/distributed/channel-probe?bytes=8388608&sample=")) {
        // The target fixes the size of the probe at 8388608 bytes (8 x 1024 x 1024) and leaves the
        // sample open; a request for another size ends in the 404 below.
        response.status = probe_status.load();
        if (response.status == 200) response.body.assign(8388608, 'x');
      } else {
        response.status = 404;
      }
      return response;
    });
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  std::uint16_t port() const { return server_->port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Atomic, as a test changes it while the server may be reading it. Declared before server_, so
  // it is destroyed after the server whose handler uses it.
  std::atomic<std::uint16_t> probe_status = 200;

 private:
  std::unique_ptr<platform::http::Server> server_;
};

// A port on which nothing listens: the number is read while the server still holds it, and the
// server is destroyed on return.
std::uint16_t closed_port() {
  FakeController gone;
  return gone.port();
}

// A file that can't be opened reads as empty text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page tells a controller that runs with another code from one that did not start by the controller's own word
// in the reply, whichever tab started what runs there.
TEST_F(NodeRuntimeCommandsTest, AStartOverAControllerWithAnotherCodeSaysItRefusesTheCode) {
  // The controller that answers on the port and the child recorded below are unrelated: the child
  // is a `sleep`. That makes it possible to see that a refused start touches neither.
  FakeController running;
  (void)services_.node_runtime.with([&](service::NodeRuntimeState& runtime) {
    runtime.controller = service::ManagedControllerProcess{.command = "node s.js", .started_at_millis = 7,
                                                            .child = spawn_sleep()};
  });
  // Well formed, so it passes the local check and only the controller itself can refuse it.
  const json::Value other_code = {{"pairingCode", "OTHER-CODE"}, {"controllerPort", running.port()}};
  for (const std::string_view command : {"start_controller_node", "ensure_local_service"}) {
    auto refused = invoke(command, other_code, services_);
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error().message(), "Controller rejected this connection: invalid_pairing_code") << command;
  }
  // What runs is left as it was: the child another start recorded, and no adopted address.
  json::Value status = call("get_node_runtime_status", {{"controllerPort", running.port()}});
  // The same pid and start time as recorded above, after two refused starts.
  EXPECT_EQ(status["controllerPid"], started_[0]);
  EXPECT_EQ(status["controllerStartedAtMillis"], 7);
  EXPECT_EQ(*services_.node_runtime.with([](service::NodeRuntimeState& runtime) { return runtime.controller_url; }),
            std::nullopt);

  // With the right code the running controller is adopted. controllerRunning would be true for the
  // child alone, so it is the stored address that proves the adoption.
  status = call("start_controller_node", {{"pairingCode", "-CODE_1"}, {"controllerPort", running.port()}});
  EXPECT_EQ(status["controllerRunning"], true);
  EXPECT_EQ(*services_.node_runtime.with([](service::NodeRuntimeState& runtime) { return runtime.controller_url; }),
            running.url());
}

// start_worker_node against a fake controller whose port doubles as the download proxy the preflight connects to.
class StartWorkerNodeTest : public NodeRuntimeCommandsTest {
 protected:
  StartWorkerNodeTest() {
    // The process id in both names keeps test processes running at the same time apart; leftovers
    // under the same name are removed first.
    record_ = std::filesystem::temp_directory_path() / ("garvik-stub-worker-" + std::to_string(::getpid()));
    std::filesystem::remove(record_);
    ::setenv("GARVIK_STUB_WORKER_RECORD", record_.c_str(), 1);
    data_ = std::filesystem::temp_directory_path() / ("garvik-stub-worker-data-" + std::to_string(::getpid()));
    std::filesystem::remove_all(data_);
    // Goes into environment_, which the commands consult, while the stub's own settings are put
    // into the environment of the test process.
    environment_.set("XDG_DATA_HOME", data_.string());
  }
  ~StartWorkerNodeTest() override {
    ::unsetenv("GARVIK_STUB_WORKER_RECORD");
    ::unsetenv("GARVIK_STUB_WORKER_EXIT");
    (void)services_.node_runtime.with([](service::NodeRuntimeState& state) {
      // Stub workers were started by the command, so their pids are not in started_ and the base
      // destructor would not end them.
      service::stop_worker_processes(state, std::nullopt);
    });
    std::filesystem::remove(record_);
    std::filesystem::remove_all(data_);
  }

  // Where the worker of the fake controller writes its output.
  std::string log_path() const {
    return (data_ / "Garvik" / "logs" / ("worker-127.0.0.1-" + std::to_string(controller_.port()) + ".log")).string();
  }

  // A request that succeeds as it stands. The code has blanks around it, and the code and the
  // default name begin with a hyphen, to show that neither is taken for an option. The fake
  // controller's port serves as the proxy, so the preflight finds something listening.
  json::Value request(std::string url, std::uint32_t workers = 8, std::string name = "-desk") {
    return {{"request",
             {{"serverUrl", std::move(url)}, {"pairingCode", " -CODE_1 "}, {"nodeName", std::move(name)},
              {"workers", workers}, {"proxyPort", controller_.port()}, {"controllerPort", 8787}}}};
  }
  // Turns success into the word "started", so that either outcome can be compared as one text.
  std::string start_error(const json::Value& args) {
    auto result = invoke("start_worker_node", args, services_);
    return result ? "started" : result.error().message();
  }
  std::vector<pid_t> recorded_pids() {
    return *services_.node_runtime.with([](service::NodeRuntimeState& state) {
      std::vector<pid_t> pids;
      for (const auto& worker : state.workers) pids.push_back(worker.child.pid());
      return pids;
    });
  }

  FakeController controller_;
  std::filesystem::path record_;
  std::filesystem::path data_;
};

TEST_F(StartWorkerNodeTest, RefusalsStartAndRecordNothing) {
  // Each case takes a fresh valid request and changes a single key, so the error can only come
  // from that key.
  const auto with = [&](std::string_view key, json::Value value) {
    json::Value args = request(controller_.url());
    args["request"][std::string(key)] = std::move(value);
    return args;
  };
  const std::pair<json::Value, std::string> cases[] = {
      {json::Value::object(), "Worker 启动请求无效: invalid type: null, expected struct StartWorkerNodeRequest"},
      {{{"request", {{"serverUrl", "u"}}}}, "Worker 启动请求无效: missing field `pairingCode`"},
      {with("workers", -1), "Worker 启动请求无效: invalid value: integer `-1`, expected u32"},
      {with("pairingCode", "abc"), "Pairing code must be 4-64 ASCII letters, numbers, hyphens, or underscores."},
      {with("nodeName", " \t "), "Node name must contain 1-80 characters."},
      {with("nodeName", std::string(81, 'n')), "Node name must contain 1-80 characters."},
      {with("proxyPort", 0), "Worker proxy preflight failed: proxy port must be between 1 and 65535"},
      {with("proxyPort", closed_port()), "Worker proxy preflight failed: 无法连接代理端口"},
      {with("pairingCode", "OTHER-CODE"), "Controller rejected this connection: invalid_pairing_code"},
  };
  // The limits are tried from just outside: a code of 3 characters where 4 are needed, a name of
  // 81 where 80 are allowed.
  for (const auto& [args, error] : cases) EXPECT_EQ(start_error(args), error) << args.dump();

  // The code is accepted and only the probe fails, which covers the last check before a worker is
  // started.
  controller_.probe_status = 404;
  EXPECT_EQ(start_error(request(controller_.url())), "Channel probe returned 404 Not Found.");
  // The stub writes this file when it runs, so its absence shows that none of the refusals got as
  // far as starting it.
  EXPECT_FALSE(std::filesystem::exists(record_));
  EXPECT_TRUE(recorded_pids().empty());
}

TEST_F(StartWorkerNodeTest, AWorkerThatEndsAtOnceIsAFailedStart) {
  // Has the same URL as the request below, so a start that replaced too early would end it.
  add_worker(controller_.url(), "older", 1);
  ::setenv("GARVIK_STUB_WORKER_EXIT", "3", 1);
  // What the worker said before it ended is the reason shown, and stays in its log.
  EXPECT_EQ(start_error(request(controller_.url())),
            "Could not start the integrated Worker: it ended at once (exit status: 3): Error: stub-worker was told to "
            "end Caused by: GARVIK_STUB_WORKER_EXIT=3");
  // The log keeps its line breaks and indentation; the error above folds them into single spaces
  // and leaves out the opening "starting" line.
  EXPECT_EQ(read_file(log_path()),
            "stub-worker starting\nError: stub-worker was told to end\n\nCaused by:\n    GARVIK_STUB_WORKER_EXIT=3\n");
  // The older worker of the same controller keeps running.
  EXPECT_EQ(recorded_pids(), std::vector<pid_t>{started_[0]});
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(started_[0], 0), 0);
}

TEST_F(StartWorkerNodeTest, StartsTheWorkerWithTheCodeOnlyInItsEnvironment) {
  // The trailing "/ " and the 500 workers are both meant to be corrected: the URL comes back
  // normalised and the count as 128.
  const auto reply = invoke("start_worker_node", request(controller_.url() + "/ ", 500), services_);
  ASSERT_TRUE(reply) << reply.error().message();
  const json::Value& channel = (*reply)["channel"];
  EXPECT_EQ(channel["ok"], true);
  EXPECT_EQ(channel["controllerName"], "Desk Controller");
  EXPECT_EQ(channel["protocolVersion"], "p3.2");
  EXPECT_EQ(channel["probeBytes"], 8388608);
  const auto rate = channel["bytesPerSecond"].get<std::uint64_t>();
  EXPECT_GT(rate, 0u);
  // Bytes to megabits: 1000000 bytes per second make 8 megabits per second.
  EXPECT_DOUBLE_EQ(channel["megabitsPerSecond"].get<double>(), static_cast<double>(rate) * 8 / 1e6);

  const json::Value& runtime = (*reply)["runtime"];
  ASSERT_EQ(runtime["workers"].size(), 1u);
  const json::Value& worker = runtime["workers"][0];
  EXPECT_EQ(worker["serverUrl"], controller_.url());
  EXPECT_EQ(worker["nodeName"], "-desk");
  EXPECT_EQ(runtime["workerPid"], worker["pid"]);
  // Its output goes to a log of its controller, not to the null device.
  EXPECT_EQ(worker["logPath"], log_path());
  EXPECT_EQ(read_file(log_path()), "stub-worker waiting\n");
  const std::string port = std::to_string(controller_.port());
  // The command shown to the page spells out the option but masks its value, whereas the real
  // arguments, checked below, have no pairing code option at all.
  EXPECT_EQ(worker["command"], std::string(GARVIK_STUB_WORKER) + " run --server \"" + controller_.url() +
                                   "\" --pairing-code \"****\" --name \"-desk\" --workers 128 --real --proxy-port " +
                                   port);

  // Values a user typed are glued to their option, so "-desk" cannot pass for an option.
  EXPECT_EQ(read_file(record_), "run\n--server=" + controller_.url() + "\n--name=-desk\n--workers\n128\n--real\n"
                                "--proxy-port\n" + port + "\ncode=-CODE_1\n");
  // Linux lists a process's arguments here for other users to read, so the code must not be among
  // them; the stub's record above shows that it arrived through the environment.
  EXPECT_EQ(read_file("/proc/" + std::to_string(worker["pid"].get<int>()) + "/cmdline").find("CODE"),
            std::string::npos);
}

TEST_F(StartWorkerNodeTest, ANewStartReplacesTheWorkerOfTheSameControllerAndStopReachesIt) {
  // A worker of another controller, which has to survive both the replacement and the stop.
  add_worker("http://elsewhere:8787", "other", 1);
  ASSERT_EQ(start_error(request(controller_.url())), "started");
  const pid_t first = recorded_pids().back();
  // Written differently but the same URL once normalised, so it replaces the first worker and does
  // not become a third.
  ASSERT_EQ(start_error(request(" " + controller_.url() + "//")), "started");
  const auto pids = recorded_pids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(pids[0], started_[0]);
  EXPECT_NE(pids[1], first);
  // Signal 0 fails once the process is gone and collected; a child that was killed but never
  // waited for would still be found.
  EXPECT_NE(::kill(first, 0), 0);  // killed and collected

  // The stop normalises its URL as the start did, and so finds a worker recorded by the command.
  const json::Value status = call("stop_worker_node", {{"controllerPort", 1}, {"serverUrl", controller_.url() + "/ "}});
  EXPECT_EQ(worker_urls(status), std::vector<std::string>{"http://elsewhere:8787"});
  EXPECT_NE(::kill(pids[1], 0), 0);
}

TEST_F(StartWorkerNodeTest, SixteenControllersAtMostButARecordedOneMayBeReplaced) {
  for (int i = 0; i < 15; ++i) add_worker("http://10.0.0." + std::to_string(i) + ":8787", "n", i);
  ASSERT_EQ(start_error(request(controller_.url())), "started");
  EXPECT_EQ(start_error(request("http://localhost:" + std::to_string(controller_.port()))),
            "At most 16 Worker connections can run at the same time.");
  // At the limit a URL already recorded may still start again, because its old worker gives way
  // and the count stays at sixteen.
  EXPECT_EQ(start_error(request(controller_.url())), "started");
  EXPECT_EQ(recorded_pids().size(), 16u);
}

}  // namespace
}  // namespace garvik::commands
