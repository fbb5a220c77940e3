/*
 * Checks the worker from single functions up to whole lanes run against HTTP servers the tests
 * start. The pacing, directive, channel, metrics and command-line tests compare results with fixed
 * values, often row by row from a table. The lane tests start a controller first, point a
 * LaneFixture at it and call run_lane, which goes on leasing until its task limit or the stop flag
 * ends it. They then judge the lane by the requests the controller saw and the lines caught in the
 * fixture's streams.
 */
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "platform/http/server.h"
#include "tests/support/hostile_controller.h"
#include "worker/cli.h"
#include "worker/lan_client.h"
#include "worker/lane.h"
#include "worker/metrics.h"

namespace garvik::worker {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The rows show the bounds: retry and keeper_retry follow the interval between 250 ms and 5 s and
// take no hint, pause and keeper_beat stay between 100 ms and 5 s, and idle has the same floor but
// lets 60 s through. A hint replaces the interval even when it is 0: interval 1000 with hint 0
// gives a pause of 100 ms, while a missing hint falls back to the interval.
TEST(WorkerPacing, WaitsFollowTheIntervalAndTheControllersHint) {
  const struct {
    std::uint64_t interval;
    std::optional<std::uint64_t> hint;
    milliseconds retry, pause, idle, beat, keeper_retry;
  } cases[] = {
      {0, std::nullopt, 250ms, 100ms, 100ms, 100ms, 250ms},
      {60000, std::nullopt, 5000ms, 5000ms, 60000ms, 5000ms, 5000ms},
      {1000, 20000, 1000ms, 5000ms, 20000ms, 5000ms, 1000ms},
      {1000, 0, 1000ms, 100ms, 100ms, 100ms, 1000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pacing::retry(c.interval), c.retry) << c.interval;
    EXPECT_EQ(Pacing::pause(c.hint, c.interval), c.pause) << c.interval;
    EXPECT_EQ(Pacing::idle(c.hint, c.interval), c.idle) << c.interval;
    EXPECT_EQ(Pacing::keeper_beat(c.hint, c.interval), c.beat) << c.interval;
    EXPECT_EQ(Pacing::keeper_retry(c.interval), c.keeper_retry) << c.interval;
  }
}

// A cancel counts from the single directive or from the list, even behind another action there;
// both ids must be present and equal, and the action is matched with its exact case.
TEST(WorkerDirectives, OnlyAMatchingCancelCancels) {
  const protocol::CurrentTask task{"j1", "t1", "p"};
  auto reply = [](std::string_view text) { return *protocol::read_reply<protocol::HeartbeatResponse>(text); };
  const struct {
    const char* reply;
    bool cancels;
  } cases[] = {
      {R"({"controller":{"action":"cancel-current-task","jobId":"j1","taskId":"t1"}})", true},
      {R"({"controller":{"action":"continue"},"controllers":[{"action":"x"},)"
       R"({"action":"cancel-current-task","jobId":"j1","taskId":"t1"}]})",
       true},
      {R"({"controller":{"action":"cancel-current-task","jobId":"j1"}})", false},
      {R"({"controller":{"action":"cancel-current-task","jobId":"j1","taskId":"t2"}})", false},
      {R"({"controller":{"action":"Cancel-current-task","jobId":"j1","taskId":"t1"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(directive_cancels_task(reply(c.reply), task), c.cancels) << c.reply;
}

TEST(WorkerLanClient, ChannelTexts) {
  EXPECT_EQ(channel_rate(8388608, 0.5), 16777216u);
  EXPECT_EQ(channel_rate(1000, 0.0), 1000000u);  // under 1 ms counts as 1 ms
  // Bytes per second become decimal megabits: 16777216 * 8 = 134217728 bits, shown as 134.2.
  EXPECT_EQ(format_channel_text(16777216), "134.2 Mbps");
  EXPECT_EQ(format_channel_text(std::nullopt), "not measured");
}

// The server ignores the byte count in the query and sends bodies just below and exactly at 64
// KiB. At 65535 bytes the probe gives up after sample 0; at 65536 it goes on to sample 1 and
// returns a rate.
TEST(WorkerLanClient, ChannelProbeNeedsTwoFullSamples) {
  for (const auto& [size, measured] : {std::pair{std::size_t{65535}, false}, std::pair{std::size_t{65536}, true}}) {
    std::vector<std::string> targets;
    std::mutex mutex;
    auto server = platform::http::Server::start({}, [&](const platform::http::ServerRequest& request) {
      std::lock_guard lock(mutex);
      targets.push_back(request.target);
      platform::http::ServerResponse response;
      response.body.assign(size, 'x');
      return response;
    });
    ASSERT_TRUE(server);
    auto client = build_lan_http_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(probe_channel(*client, (*server)->url() + "/").has_value(), measured) << size;
    const std::vector<std::string> expected =
        measured ? std::vector<std::string>{"/v1/distributed/channel-probe?bytes=8388608&sample=0",
                                            "/v1/distributed/channel-probe?bytes=8388608&sample=1"}
                 : std::vector<std::string>{"/v1/distributed/channel-probe?bytes=8388608&sample=0"};
    EXPECT_EQ(targets, expected);
  }
}

// Rates cover the time since the metrics were made and are worked out only when a task is
// recorded. 1000 bytes and one image after 2 s give 500 bytes a second and 30 images a minute; the
// next 2 s alone change nothing, then the failure divides the same totals by 4 s, giving 250 and
// 15.
TEST(WorkerMetrics, RatesChangeOnlyWhenATaskIsCounted) {
  platform::sync::ManualClock clock;
  SharedWorkerMetrics metrics(clock);
  clock.advance(2s);
  metrics.record_task_success(1000);
  auto first = metrics.snapshot();
  EXPECT_EQ(first.bytes_per_second, 500u);
  EXPECT_DOUBLE_EQ(first.images_per_minute, 30.0);
  clock.advance(2s);
  EXPECT_EQ(metrics.snapshot().bytes_per_second, 500u);
  metrics.record_task_failure();
  auto second = metrics.snapshot();
  EXPECT_EQ(second.bytes_per_second, 250u);
  EXPECT_DOUBLE_EQ(second.images_per_minute, 15.0);
  EXPECT_EQ(second.failed, 1u);
  EXPECT_EQ(second.last_heartbeat_millis, 0u);
  EXPECT_EQ(saturate_to_u64(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturate_to_u64(-1.0), 0u);
}

TEST(WorkerCli, ParsesEachSubcommand) {
  auto parse = [](std::vector<std::string> args) {
    args.insert(args.begin(), "garvik-worker");
    return parse_worker_cli(args);
  };
  auto controller = parse({"controller", "--service-script", "s.js"});
  ASSERT_TRUE(controller);
  const auto& c = std::get<worker::Controller>(*controller);
  EXPECT_EQ(c.port, 8787);
  EXPECT_FALSE(c.pairing_code.has_value());
  EXPECT_EQ(c.node, "node");

  auto run = parse({"run", "--server", "s", "--pairing-code", "p", "--output", "/tmp/x", "--workers", "0"});
  ASSERT_TRUE(run);
  const auto& r = std::get<worker::Run>(*run);
  // temp_dir is filled from --output, an option the run help leaves out, as the last check of this
  // test requires.
  EXPECT_EQ(r.temp_dir, "/tmp/x");
  EXPECT_EQ(r.workers, 0u);
  EXPECT_EQ(r.name, "Garvik Worker");
  EXPECT_EQ(r.interval_ms, 1000u);
  EXPECT_FALSE(r.real);
  EXPECT_FALSE(r.proxy_port.has_value());

  auto real = parse({"run", "--server", "s", "--pairing-code", "p", "--real", "--proxy-port", "7890"});
  ASSERT_TRUE(real);
  EXPECT_EQ(std::get<worker::Run>(*real).proxy_port, std::optional<std::uint16_t>(7890));
  EXPECT_EQ(std::get<worker::Run>(*real).temp_dir, "");

  // Asking for the version or the help also ends as a parse failure, but with status 0; misuse
  // gives 2. Each text is only a part of the message, such as the missing option or the port
  // 70000, which does not fit in 16 bits.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* text;
  } exits[] = {
      {{"--version"}, 0, "garvik-worker 0.4.2"},
      {{}, 2, "Usage"},
      {{"run", "--real", "--server", "s", "--pairing-code", "p"}, 2, "--proxy-port"},
      {{"register", "--server", "s"}, 2, "--pairing-code"},
      {{"controller", "--port", "70000", "--service-script", "s"}, 2, "70000"},
      {{"controller"}, 2, "--service-script"},
      {{"run", "--help"}, 0, "Optional local temporary cache root"},
  };
  for (const auto& e : exits) {
    auto parsed = parse(e.args);
    ASSERT_FALSE(parsed) << e.text;
    EXPECT_EQ(parsed.error().status, e.status) << e.text;
    EXPECT_NE(parsed.error().text.find(e.text), std::string::npos) << parsed.error().text;
  }
  auto help = parse({"run", "--help"});
  EXPECT_EQ(help.error().text.find("--output"), std::string::npos) << help.error().text;
}

// A controller that answers from a script: the first lease fails, the second task is cancelled as it is confirmed,
// the third is run.
class ScriptedController {
 public:
  explicit ScriptedController(std::uint64_t idle_retry_after = 100) : idle_retry_after_(idle_retry_after) {
    // The handler captures this, so the object must stay where it was built; the server starts in
    // the constructor body, when the other members already exist.
    server_ = std::move(*platform::http::Server::start({}, [this](const platform::http::ServerRequest& r) {
      return answer(r);
    }));
  }
  std::string url() const { return server_->url(); }
  std::vector<std::string> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  int leases() {
    std::lock_guard lock(mutex_);
    return leases_;
  }
  std::vector<std::string> tokens() {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

 private:
  platform::http::ServerResponse answer(const platform::http::ServerRequest& r) {
    std::lock_guard lock(mutex_);
    // Recorded before the routing, so each request counts; a missing header becomes an empty
    // string and fails the token check instead of passing unseen.
    tokens_.push_back(std::string(r.header(node_token_header).value_or("")));
    platform::http::ServerResponse out;
    if (r.target == "/h") {
      // t1 is cancelled through the list while the main directive says continue, so a lane that
      // read only the main one would run it.
      if (r.body.find(R"("taskId":"t1")") != std::string::npos) {
        out.body = R"({"controller":{"action":"continue"},"controllers":[{"action":"cancel-current-task",)"
                   R"("jobId":"j","taskId":"t1"}]})";
      } else {
        // A pause among the further directives pauses nothing.
        out.body = R"({"controller":{"action":"continue"},"controllers":[{"action":"pause-worker"}]})";
      }
    } else if (r.target == "/l") {
      ++leases_;
      if (leases_ == 1) {
        out.status = 500;
        out.body = "down";
      } else if (leases_ <= 3) {
        // Lease 2 hands out t1 and lease 3 hands out t2; from lease 4 on there is no task, only
        // the idle hint.
        const std::string n = std::to_string(leases_ - 1);
        out.body = R"({"task":{"taskId":"t)" + n + R"(","jobId":"j","type":"mock","payload":{"panoid":"p)" + n + "\"}}}";
      } else {
        out.body = R"({"task":null,"retryAfterMillis":)" + std::to_string(idle_retry_after_) + "}";
      }
    } else {
      results_.push_back(r.target + " " + r.body);
    }
    return out;
  }

  std::uint64_t idle_retry_after_;
  std::mutex mutex_;
  int leases_ = 0;
  std::vector<std::string> results_;
  std::vector<std::string> tokens_;
  // Declared last and so destroyed first, while the mutex and vectors its handler uses are still
  // alive.
  std::unique_ptr<platform::http::Server> server_;
};

// What one lane shares, pointed at a controller, with its lines kept in `out` and `err`.
struct LaneFixture {
  template <class Controller>
  explicit LaneFixture(const Controller& controller, const ControllerLimits& limits = {})
      : output(out, err), shared(std::make_shared<WorkerShared>(*build_lan_http_client(limits))) {
    shared->server = controller.url();
    shared->registration = {"node_x", "secret-token", {"/h", "/l", "/r/{taskId}/done"}, {"p3.2", true}};
    shared->interval_ms = 0;
    shared->output = &output;
  }
  std::ostringstream out;
  std::ostringstream err;
  Output output;
  std::shared_ptr<WorkerShared> shared;
};

TEST(WorkerLane, RetriesDropsCancelledTasksAndStopsAtTheLimit) {
  ScriptedController controller;
  LaneFixture lane(controller);
  // Binds by declaration order, so reordering LaneFixture's members changes what these names mean.
  auto& [out, err, output, shared] = lane;
  shared->max_tasks = 1;

  ASSERT_TRUE(run_lane(LaneContext{7, shared}));
  EXPECT_EQ(out.str(), "completed mock lane=7 task=t2 type=mock panoid=p2\n");
  EXPECT_NE(err.str().find("worker lane 7 lease retry: server returned 500 Internal Server Error: down\n"),
            std::string::npos)
      << err.str();
  ASSERT_EQ(controller.results().size(), 1u);
  EXPECT_EQ(controller.results()[0].substr(0, 11), "/r/t2/done ");
  EXPECT_NE(controller.results()[0].find(R"("success":1,)"), std::string::npos);
  // The dropped t1 did not use up the limit of one, or t2 would not have run.
  EXPECT_EQ(shared->task_slots.load(), 1u);
  for (const auto& token : controller.tokens()) EXPECT_EQ(token, "secret-token");
}

TEST(WorkerLane, EndsAtOnceWhenStopped) {
  ScriptedController controller(600000);  // an empty lease asks for ten minutes of quiet
  LaneFixture lane(controller);
  auto& shared = lane.shared;
  // Leases 1 to 3 are the failure, t1 and t2, so the fourth is the first empty one.
  std::thread stopper([&] {
    // Once the lane has leased past the last task, it is in (or about to enter) the long idle wait.
    while (controller.leases() < 4) std::this_thread::sleep_for(5ms);
    shared->stop.set();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_lane(LaneContext{1, shared}));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Waits for the condition within the bound, looking every 5 ms.
template <class F>
bool await(F condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A lane keeps working against a controller whose lease replies are endless or dripping: the reply is cut off at
// the cap or the time-out, the lane says so and leases again.
TEST(WorkerLane, OversizedAndDrippingLeaseRepliesReleaseTheLane) {
  using Behaviour = testing::HostileController::Behaviour;
  // These short times are for the dripping reply; the huge one runs under the default limits,
  // since its size is what must end it.
  ControllerLimits quick;
  quick.request_timeout = 3s;
  quick.stall_timeout = 1s;
  const struct {
    Behaviour lease;
    ControllerLimits limits;
  } cases[] = {{Behaviour::huge, {}}, {Behaviour::drip, quick}};
  for (const auto& c : cases) {
    testing::HostileController::Options options;
    options.lease = c.lease;
    options.lifetime = 60s;
    auto controller = testing::HostileController::start(options);
    ASSERT_TRUE(controller);
    LaneFixture lane(*controller, c.limits);
    lane.shared->interval_ms = 250;
    // Until the join, checks have to be EXPECT: an ASSERT would return with the thread still
    // joinable, and its destructor would then call std::terminate.
    std::thread runner([&] { EXPECT_TRUE(run_lane(LaneContext{1, lane.shared})); });
    // Held for good without the limits: a drip of 36 bytes at one a second outlasts the bound.
    EXPECT_TRUE(await([&] { return controller->requests("/l") >= 2; }, 20s)) << static_cast<int>(c.lease);
    lane.shared->stop.set();
    // The lane writes to err from its own thread, so the text is read only after the join.
    runner.join();
    EXPECT_NE(lane.err.str().find("worker lane 1 lease retry: failed to pull worker task lease\n"), std::string::npos)
        << lane.err.str();
    // The server may notice the cut connection a little later than the lane does, so this check
    // waits as well.
    EXPECT_TRUE(await([&] { return controller->abandoned_replies() >= 1; }, 5s));
  }
}

}  // namespace
}  // namespace garvik::worker
