/*
 * Checks the runtime state operations against real child processes, then the guard's behaviour
 * after an exception, service URL normalising and the LAN address lookup. The process tests share
 * a fixture that records every id it spawns and cleans up in its destructor, so a failed assertion
 * leaves no sleeping child behind. The remaining tests need no children and stand alone.
 */
#include "service/node_runtime.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "service/lan_address.h"
#include "service/service_url.h"

// POSIX leaves this declaration to the program; spawn passes it on so that children run with the
// test's own environment.
extern char** environ;

namespace garvik::service {
namespace {

using namespace std::chrono_literals;

// Starts real children (sleep, true) and makes sure none outlives the test, whatever the test did with them.
class NodeRuntimeTest : public ::testing::Test {
 protected:
  ~NodeRuntimeTest() override {
    for (pid_t pid : started_) {
      // Only children not yet collected: a collected id may already name another process.
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  // A null argument ends argv early, so spawn("true") passes the program name alone. The id is
  // recorded before the Child is handed out, so cleanup does not depend on what the test does with
  // that object.
  platform::process::Child spawn(const char* program, const char* argument = nullptr) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ), 0);
    started_.push_back(pid);
    return platform::process::Child(pid);
  }

  IntegratedWorkerProcess worker(std::string url, const char* program = "sleep", const char* argument = "60") {
    return IntegratedWorkerProcess{.command = "garvik-worker run", .server_url = std::move(url),
                                   .node_name = "n", .started_at_millis = 1, .child = spawn(program, argument),
                                   .log_path = std::nullopt};
  }

  // With WNOHANG, waitpid returns 0 for a child that is still running. For one that has ended it
  // returns the id and collects it, so a false answer can use up the exit status.
  static bool running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }

  std::vector<pid_t> started_;
};

TEST_F(NodeRuntimeTest, ReapingDropsOnlyChildrenThatEnded) {
  NodeRuntimeState state;
  state.workers.push_back(worker("http://a"));
  state.workers.push_back(worker("http://b", "true", nullptr));
  state.workers.push_back(worker("http://c"));
  state.controller = ManagedControllerProcess{.command = "node server.js", .started_at_millis = 2,
                                              .child = spawn("true")};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The two "true" children need a moment to exit, so reaping repeats until both records are gone.
  // The deadline turns a hang into failed assertions below.
  while ((state.workers.size() != 2 || state.controller) && std::chrono::steady_clock::now() < deadline) {
    reap_node_processes(state);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(state.workers.size(), 2u);
  EXPECT_EQ(state.workers[0].server_url, "http://a");
  EXPECT_EQ(state.workers[1].server_url, "http://c");
  EXPECT_FALSE(state.controller);
}

TEST_F(NodeRuntimeTest, StoppingWorkersByUrlKillsExactlyThoseAndKeepsTheOrder) {
  NodeRuntimeState state;
  state.workers.push_back(worker("http://a"));
  state.workers.push_back(worker("http://b"));
  state.workers.push_back(worker("http://a"));
  state.workers.push_back(worker("http://c"));
  // The ids are read now because the stop removes the entries that hold them.
  const pid_t first_a = state.workers[0].child.pid();
  const pid_t b = state.workers[1].child.pid();

  stop_worker_processes(state, "http://a");
  ASSERT_EQ(state.workers.size(), 2u);
  EXPECT_EQ(state.workers[0].server_url, "http://b");
  EXPECT_EQ(state.workers[1].server_url, "http://c");
  EXPECT_EQ(::kill(first_a, 0), -1);  // killed and reaped: the id is gone
  EXPECT_TRUE(running(b));

  // A URL that matches no worker removes nothing, whereas no URL at all means all workers.
  stop_worker_processes(state, "http://none");
  EXPECT_EQ(state.workers.size(), 2u);
  stop_worker_processes(state, std::nullopt);
  EXPECT_TRUE(state.workers.empty());
}

TEST_F(NodeRuntimeTest, StoppingTheControllerKeepsTheAdoptedUrlAndToleratesAnExitedChild) {
  NodeRuntimeState state;
  state.controller_url = "http://127.0.0.1:8787";
  state.controller = ManagedControllerProcess{.command = "node server.js", .started_at_millis = 2,
                                              .child = spawn("true")};
  // Not reaped yet: the stop still succeeds and forgets it.
  stop_controller_process(state);
  EXPECT_FALSE(state.controller);
  EXPECT_EQ(state.controller_url, "http://127.0.0.1:8787");
  stop_controller_process(state);  // nothing to stop
}

TEST(GuardedNodeRuntime, AHolderThatThrowsMakesTheStateUnavailable) {
  GuardedNodeRuntime runtime;
  auto count = runtime.with([](NodeRuntimeState& state) { return state.workers.size(); });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  // The exception reaches the caller unchanged; the guard marks the state on the way out, so the
  // next holder gets the error and its work is not run.
  EXPECT_THROW((void)runtime.with([](NodeRuntimeState&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  auto after = runtime.with([](NodeRuntimeState&) {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Node runtime state is unavailable.");
}

// Outer blanks and trailing slashes go, while an inner path such as /api stays. Input that has
// nothing left afterwards, like " / ", gives the local default.
TEST(NormalizeServiceUrl, TrimsAndStripsTrailingSlashes) {
  EXPECT_EQ(normalize_service_url("  http://10.0.0.2:8787//  "), "http://10.0.0.2:8787");
  EXPECT_EQ(normalize_service_url("http://h/api/"), "http://h/api");
  EXPECT_EQ(normalize_service_url(" / "), "http://127.0.0.1:8787");
  EXPECT_EQ(normalize_service_url(""), "http://127.0.0.1:8787");
}

TEST(LanAddress, ReadsTheSourceAddressTowardTheProbe) {
  // A loopback probe keeps the lookup on this machine; the source toward it is loopback too.
  EXPECT_EQ(lan_ipv4_address("127.0.0.1"), "127.0.0.1");
  // Text that is no address gives no result instead of an error.
  EXPECT_EQ(lan_ipv4_address("not an address"), std::nullopt);
}

}  // namespace
}  // namespace garvik::service
