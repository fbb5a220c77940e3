#include "commands/node_runtime_commands.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "commands/registry.h"

extern char** environ;

namespace garvik::commands {
namespace {

namespace json = platform::json;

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
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  platform::process::Child spawn_sleep() {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    started_.push_back(pid);
    return platform::process::Child(pid);
  }

  void add_worker(std::string url, std::string name, std::int64_t started) {
    (void)services_.node_runtime.with([&](service::NodeRuntimeState& runtime) {
      runtime.workers.push_back({.command = "garvik-worker run --server \"" + url +
                                            "\" --pairing-code \"SECRET-1\" --name \"" + name + "\"",
                                 .server_url = url,
                                 .node_name = name,
                                 .started_at_millis = started,
                                 .child = spawn_sleep()});
    });
  }

  json::Value call(std::string_view command, const json::Value& args) {
    auto result = invoke(command, args, services_);
    EXPECT_TRUE(result) << command << ": " << result.error().message();
    return result ? *result : json::Value();
  }

  std::vector<std::string> worker_urls(const json::Value& status) {
    std::vector<std::string> urls;
    for (const auto& worker : status["workers"]) urls.push_back(worker["serverUrl"]);
    return urls;
  }

  Services services_{1};
  std::vector<pid_t> started_;
};

TEST_F(NodeRuntimeCommandsTest, EmptyStatusHasEveryKeyAndOneLoopbackUrlForTheGivenPort) {
  EXPECT_EQ(call("get_node_runtime_status", {{"controllerPort", 9123}}).dump(),
            R"({"controllerCommand":"","controllerManaged":false,"controllerPid":null,"controllerRunning":false,)"
            R"("controllerStartedAtMillis":null,"lanUrls":["http://127.0.0.1:9123"],"workerCommand":"",)"
            R"("workerPid":null,"workerRunning":false,"workerStartedAtMillis":null,"workers":[]})");
}

TEST_F(NodeRuntimeCommandsTest, StatusDescribesTheNewestWorkerAndMasksPairingCodes) {
  add_worker("http://a:8787", "first", 100);
  add_worker("http://b:8787", "second", 200);
  const json::Value status = call("get_node_runtime_status", {{"controllerPort", 0}});
  EXPECT_EQ(status["workerRunning"], true);
  EXPECT_EQ(status["workerPid"], started_[1]);
  EXPECT_EQ(status["workerStartedAtMillis"], 200);
  EXPECT_EQ(worker_urls(status), (std::vector<std::string>{"http://a:8787", "http://b:8787"}));
  EXPECT_EQ(status["workers"][0]["nodeName"], "first");
  EXPECT_EQ(status["workers"][0]["pid"], started_[0]);
  EXPECT_EQ(status.dump().find("SECRET"), std::string::npos);

  // A worker that ended disappears at the next status; the newest remaining one is described.
  ::kill(started_[1], SIGKILL);
  siginfo_t info{};
  ::waitid(P_PID, id_t(started_[1]), &info, WEXITED | WNOWAIT);  // it has ended, still uncollected
  const json::Value after = call("get_node_runtime_status", {{"controllerPort", 0}});
  EXPECT_EQ(worker_urls(after), (std::vector<std::string>{"http://a:8787"}));
  EXPECT_EQ(after["workerPid"], started_[0]);
}

TEST_F(NodeRuntimeCommandsTest, ControllerKeysFromTheManagedChildOrTheAdoptedUrl) {
  (void)services_.node_runtime.with([](service::NodeRuntimeState& runtime) {
    runtime.controller_url = "http://127.0.0.1:8787";
  });
  json::Value status = call("get_node_runtime_status", {{"controllerPort", 8787}});
  EXPECT_EQ(status["controllerRunning"], true);
  EXPECT_EQ(status["controllerManaged"], false);
  EXPECT_EQ(status["controllerPid"], nullptr);

  (void)services_.node_runtime.with([&](service::NodeRuntimeState& runtime) {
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
  EXPECT_EQ(::waitpid(started_[0], nullptr, WNOHANG), -1);  // killed and collected
}

TEST_F(NodeRuntimeCommandsTest, StopWorkerNodeFiltersByTheNormalisedUrl) {
  add_worker("http://a:8787", "a", 1);
  add_worker("http://b:8787", "b", 2);
  add_worker("http://c:8787", "c", 3);
  json::Value status = call("stop_worker_node", {{"controllerPort", 1}, {"serverUrl", "  http://b:8787//  "}});
  EXPECT_EQ(worker_urls(status), (std::vector<std::string>{"http://a:8787", "http://c:8787"}));
  status = call("stop_worker_node", {{"controllerPort", 1}, {"serverUrl", "http://nobody"}});
  EXPECT_EQ(worker_urls(status).size(), 2u);
  status = call("stop_worker_node", {{"controllerPort", 1}, {"serverUrl", "  "}});
  EXPECT_TRUE(worker_urls(status).empty());
  EXPECT_EQ(status["workerRunning"], false);
}

TEST_F(NodeRuntimeCommandsTest, StopLocalServiceStopsEverythingAndAnswersZero) {
  EXPECT_EQ(call("stop_local_service", nullptr), 0);
  add_worker("http://a:8787", "a", 1);
  (void)services_.node_runtime.with([&](service::NodeRuntimeState& runtime) {
    runtime.controller = service::ManagedControllerProcess{.command = "node s.js", .started_at_millis = 1,
                                                            .child = spawn_sleep()};
    runtime.controller_url = "http://127.0.0.1:8787";
  });
  EXPECT_EQ(call("stop_local_service", nullptr), 0);
  auto empty = services_.node_runtime.with([](service::NodeRuntimeState& runtime) {
    return runtime.workers.empty() && !runtime.controller && !runtime.controller_url;
  });
  EXPECT_TRUE(empty && *empty);
}

TEST_F(NodeRuntimeCommandsTest, AnUnusableStateFailsEveryLockingCommand) {
  EXPECT_THROW((void)services_.node_runtime.with([](service::NodeRuntimeState&) -> int { throw std::logic_error("x"); }),
               std::logic_error);
  for (std::string_view command : {"get_node_runtime_status", "stop_worker_node", "stop_controller_node",
                                   "stop_local_service"}) {
    auto result = invoke(command, {{"controllerPort", 1}}, services_);
    ASSERT_FALSE(result) << command;
    EXPECT_EQ(result.error().message(), "Node runtime state is unavailable.");
  }
  EXPECT_TRUE(invoke("get_app_version", nullptr, services_));
}

}  // namespace
}  // namespace garvik::commands
