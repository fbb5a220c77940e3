// The controller commands of garvik driven as the front end drives them, against the real controller service that
// the build places beside the program: the local controller is started, adopted, checked and stopped, and the
// distributed commands are refused or answered as a user would see them.

#include <signal.h>

#include <nlohmann/json.hpp>

#include <future>
#include <set>

#include "tests/e2e/program.h"
#include "tests/support/fake_streetview.h"

namespace {

using namespace garvik::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test drives a garvik that starts controller processes of its own. Pids are gathered in
// controller_pids_ as they are reported, so that TearDown can end whatever a failed test leaves
// running.
class GarvikController : public GarvikCommands {
 protected:
  void SetUp() override {
    GarvikCommands::SetUp();
    // Area lookups go to a fake on loopback, slow enough that a second job is still queued while the first runs.
    fake_ = garvik::testing::FakeStreetView::start({.port = 0, .address = "127.0.0.1", .latency = 10ms});
    // The queue, its database and everything else of the user's data stay in the test's folder; the controller
    // child inherits the settings.
    start({}, {{"HOME", (dir_ / "home").string()},
               {"XDG_DATA_HOME", (dir_ / "data").string()},
               {"GARVIK_AREA_LOOKUP_URL_TEMPLATE", fake_->lookup_url_template()},
               {"GARVIK_PHOTO_META_URL_TEMPLATE", fake_->metadata_url_template()},
               {"GARVIK_AREA_CONCURRENCY", "1"}});
  }
  void TearDown() override {
    // Children outlive garvik by design, so the test stops what it started before garvik goes.
    invoke("stop_local_service");
    for (int pid : controller_pids_) {
      // Signal 0 delivers nothing and only tells whether the process exists, so the kill reaches
      // just those that outlived the stop command.
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
    GarvikCommands::TearDown();
  }

  // The controller children of garvik: processes whose parent is garvik.
  std::set<int> children_of_garvik() const {
    std::set<int> pids;
    // Entries that are not processes give no usable stat text and are skipped. "self" does have
    // one, but it is the test process, whose parent is not garvik, so std::stoi is not reached
    // with a name that is no number.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string stat = read_all(entry.path() / "stat");
      // The program name stands in parentheses and may itself contain blanks or a parenthesis, so
      // the search runs from the end. For "412 (a (b)) S 87" the text after the last one starts at
      // "S 87": state, then parent.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      int parent = 0;
      rest >> state >> parent;
      // A zombie has already exited and merely waits to be reaped, so it does not count as a
      // running controller.
      if (parent == program_->pid() && state != 'Z') pids.insert(std::stoi(entry.path().filename()));
    }
    return pids;
  }

  // Tests start controllers through this helper so that the pid is remembered for TearDown. A
  // reply without a numeric pid is returned as it is and nothing is recorded.
  Json ensure(std::uint16_t port) {
    Json status = value_of("ensure_local_service", {{"controllerPort", port}});
    if (status.contains("controllerPid") && status["controllerPid"].is_number()) {
      controller_pids_.insert(status["controllerPid"].get<int>());
    }
    return status;
  }

  std::set<int> controller_pids_;
  std::unique_ptr<garvik::testing::FakeStreetView> fake_;
};

TEST_F(GarvikController, LocalControllerStartsOnceIsCheckedAndStops) {
  const std::uint16_t port = free_port();
  const Json started = ensure(port);
  // Fatal on failure, because the pid read next is there only if garvik manages the controller.
  ASSERT_EQ(started.value("controllerManaged", false), true) << started.dump();
  const int pid = started["controllerPid"].get<int>();
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_NE(started["controllerCommand"].get<std::string>().find("server.js"), std::string::npos);

  // The same port a second time must adopt the running controller: the pid stays the same and
  // garvik still has exactly one child.
  const Json again = ensure(port);
  EXPECT_EQ(again["controllerPid"], pid);
  EXPECT_EQ(children_of_garvik(), std::set<int>{pid});

  const Json status = value_of("get_node_runtime_status", {{"controllerPort", port}});
  EXPECT_EQ(status["lanUrls"].size(), 1u);
  EXPECT_EQ(status["controllerRunning"], true);

  // Blanks around the address and surplus slashes at its end must not keep the check from reaching
  // the controller.
  const Json check = value_of("check_service_status", {{"serverUrl", " http://127.0.0.1:" + std::to_string(port) + "/// "}});
  EXPECT_EQ(check["ok"], true) << check.dump();
  EXPECT_EQ(check["warnings"], Json::array());
  EXPECT_EQ(check["distributedWorkersSupported"], true);

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const Json workers = value_of("get_distributed_workers", {{"serverUrl", base}});
  EXPECT_TRUE(workers.contains("workers")) << workers.dump();
  // The first 27 characters end inside "Found"; the rest of the message is left unchecked.
  EXPECT_EQ(error_of("set_distributed_worker_paused", {{"serverUrl", base}, {"nodeId", "node_unknown"}, {"paused", true}})
                .substr(0, 27),
            "Service returned 404 Not Fo");

  EXPECT_EQ(value_of("stop_local_service"), 0);
  EXPECT_TRUE(children_of_garvik().empty());
  // A zombie would still answer signal 0, so this shows that the child was reaped as well as
  // ended.
  EXPECT_NE(::kill(pid, 0), 0);
  // An unreachable service is an ordinary answer of this command with a message in it, not a
  // command error.
  const Json after = value_of("check_service_status", {{"serverUrl", base}});
  EXPECT_TRUE(after["message"].get<std::string>().starts_with("Service unavailable: ")) << after.dump();
}

TEST_F(GarvikController, ConcurrentStartsLeaveOneControllerChild) {
  const std::uint16_t port = free_port();
  // The explicit policy gives each call a thread of its own. The default policy may put both off
  // until get(), and they would then run one after the other.
  auto first = std::async(std::launch::async, [&] { return ensure(port); });
  auto second = std::async(std::launch::async, [&] { return ensure(port); });
  const Json a = first.get();
  const Json b = second.get();
  // Checked first because two null pids would also compare equal below.
  ASSERT_TRUE(a["controllerPid"].is_number()) << a.dump();
  EXPECT_EQ(a["controllerPid"], b["controllerPid"]);
  EXPECT_EQ(children_of_garvik().size(), 1u);
}

TEST_F(GarvikController, RefusalsAUserSees) {
  // 1023 is the highest port below the allowed range.
  EXPECT_EQ(error_of("ensure_local_service", {{"controllerPort", 1023}}),
            "Controller port must be between 1024 and 65535.");
  // Nothing is expected to listen on the proxy port, so the preflight fails. The check for
  // children below shows that no controller was started despite the valid controller port.
  EXPECT_EQ(error_of("ensure_local_service", {{"controllerPort", free_port()}, {"proxyPort", free_port()}}),
            "Controller proxy preflight failed: 无法连接代理端口");
  EXPECT_TRUE(children_of_garvik().empty());

  const Json dead = value_of("check_service_status", {{"serverUrl", "http://127.0.0.1:" + std::to_string(free_port())}});
  EXPECT_EQ(dead["ok"], false);
  EXPECT_TRUE(dead["message"].get<std::string>().starts_with("Service unavailable: ")) << dead.dump();

  // The address is not loopback and no pairing code is given, so the command is refused with a
  // request for one.
  EXPECT_EQ(error_of("set_distributed_worker_paused",
                     {{"serverUrl", "http://192.168.1.10:1"}, {"nodeId", "node_abc"}, {"paused", true}}),
            "连接远程主控需要填写配对码");
  // The address has no scheme. The expected text is nine characters of three bytes each in UTF-8,
  // so 27 bytes cut it exactly after the colon.
  EXPECT_EQ(error_of("cancel_session_distributed_download", {{"serverUrl", "127.0.0.1:1"}, {"jobId", "job_1"}})
                .substr(0, 27),
            "控制服务地址无效：");
}

TEST_F(GarvikController, APairedControllerWantsItsCode) {
  const std::uint16_t port = free_port();
  const Json started = value_of("start_controller_node", {{"pairingCode", " PAIR-CODE-1 "}, {"controllerPort", port}});
  ASSERT_EQ(started.value("controllerManaged", false), true) << started.dump();
  // This start does not go through ensure(), so the pid is recorded here for TearDown.
  controller_pids_.insert(started["controllerPid"].get<int>());
  // Other users of the machine can see a command line, so the code must not be part of the one
  // reported.
  EXPECT_EQ(started["controllerCommand"].get<std::string>().find("PAIR-CODE-1"), std::string::npos);

  // Adopting the running controller proves the code first; a wrong one is refused in the controller's words.
  const std::string refused = error_of("ensure_local_service", {{"controllerPort", port}, {"pairingCode", "WRONG-CODE"}});
  EXPECT_TRUE(refused.starts_with("Controller rejected this connection: ")) << refused;
  // The message may repeat the controller's words but not the code that was tried.
  EXPECT_EQ(refused.find("WRONG-CODE"), std::string::npos) << refused;
  // Three characters, one short of the minimum of four.
  EXPECT_EQ(error_of("start_controller_node", {{"pairingCode", "abc"}, {"controllerPort", port}}),
            "Pairing code must be 4-64 ASCII letters, numbers, hyphens, or underscores.");

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // With the right code the request gets as far as looking up the node, so the answer is a 404 and
  // not a rejection. It also shows that the blanks around the code were trimmed at the start.
  const std::string unknown = error_of("set_distributed_worker_paused",
                                       {{"serverUrl", base}, {"nodeId", "node_unknown"}, {"pairingCode", "PAIR-CODE-1"}});
  EXPECT_TRUE(unknown.starts_with("Service returned 404 Not Found: ")) << unknown;
  EXPECT_EQ(value_of("stop_controller_node", {{"controllerPort", port}})["controllerRunning"], false);
}

TEST_F(GarvikController, AreaJobsThroughTheirCommands) {
  const std::uint16_t port = free_port();
  ASSERT_EQ(ensure(port).value("controllerManaged", false), true);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // A small right triangle: 0.0052 degrees is a little under 600 m, so a side is about ten steps
  // of 60 m. That keeps the job short yet long enough to hold up the one behind it.
  const Json request = {
      {"strategy", nullptr},
      {"boundsCoordinates",
       {{{"lat", 10}, {"lng", 20}}, {{"lat", 10}, {"lng", 20.0052}}, {{"lat", 10.0052}, {"lng", 20}}}},
      {"crawlingDistanceMeters", 60},
      {"options", {{"outdoorOnly", true}, {"searchType", "SVV_TILE_RPC_PHOTO"}}},
      {"filters", {{"date", {{"from", ""}, {"to", ""}}}, {"copyright", ""}, {"sampleSize", 0}}},
      {"seedPoints", nullptr}};

  const std::string first = value_of("start_area_metadata_job", {{"request", request}, {"serverUrl", base}})["jobId"];
  const std::string second = value_of("start_area_metadata_job", {{"request", request}, {"serverUrl", base}})["jobId"];
  // With a concurrency of 1 the second job still waits while the first runs, so it can be moved to
  // the front and is then listed first.
  Json moved = value_of("move_area_metadata_job", {{"jobId", second}, {"toIndex", 0}, {"serverUrl", base}});
  EXPECT_EQ(moved["jobId"], second);
  const Json listed = value_of("list_area_metadata_jobs", {{"serverUrl", base + "/"}});
  ASSERT_EQ(listed["jobs"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["jobs"][0]["jobId"], second);

  const Json cancelled = value_of("cancel_area_metadata_job", {{"jobId", second}, {"serverUrl", base}});
  EXPECT_EQ(cancelled["state"], "cancelled") << cancelled.dump();
  // The cancelled job is put back under the same id, here with blanks around it, and is followed
  // to its end below.
  value_of("resume_area_metadata_job", {{"jobId", " " + second + " "}, {"serverUrl", base}});

  Json job;
  // The job lives outside the lambda so that the last state polled serves both the failure message
  // and the comparison below. Ending with errors is accepted as well, since the checks need a
  // finished result and not a flawless one.
  ASSERT_TRUE(await(
      [&] {
        job = value_of("get_area_metadata_job", {{"jobId", second}, {"serverUrl", base}});
        const std::string state = job.value("state", "");
        return state == "completed" || state == "completed_with_errors";
      },
      60s))
      << job.dump();
  const Json result = value_of("load_area_metadata_result", {{"jobId", second}, {"serverUrl", base}});
  // The count in the loaded result must agree with the progress the job last reported.
  EXPECT_EQ(result["checkedLocations"], job["progress"]["checkedLocations"]) << job.dump();
  EXPECT_GT(result["successCount"].get<int>(), 0) << result.dump().substr(0, 400);
  EXPECT_EQ(error_of("get_area_metadata_job", {{"jobId", "no/such"}, {"serverUrl", base}}), "Area job id is invalid.");
  // The first job may be in any state by now; it must still be known after being overtaken.
  EXPECT_TRUE(value_of("get_area_metadata_job", {{"jobId", first}, {"serverUrl", base}}).contains("state"));
}

}  // namespace
