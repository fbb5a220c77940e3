// Integrated workers started and stopped through garvik's /api/invoke, as the front end does it: first with a fake
// controller on loopback and the stub worker program, which records how it was started and then waits to be
// stopped; then with the real garvik-worker beside garvik, the controller service garvik starts and the fake proxy.

#include <signal.h>

#include <nlohmann/json.hpp>

#include <cstdio>

#include "platform/http/server.h"
#include "tests/e2e/program.h"
#include "tests/support/fake_proxy.h"

namespace {

using namespace garvik::e2e;
namespace http = garvik::platform::http;

// The command line of a running process as `ps` shows it to every user of the machine.
std::string shown_command_line(int pid) {
  std::string text;
  if (std::FILE* ps = ::popen(("ps -o args= -p " + std::to_string(pid)).c_str(), "r")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, ps)) > 0;) text.append(chunk, n);
    ::pclose(ps);
  }
  return text;
}

class GarvikNodes : public GarvikCommands {
 protected:
  void SetUp() override {
    GarvikCommands::SetUp();
    auto controller = http::Server::start({}, [](const http::ServerRequest& request) {
      http::ServerResponse response;
      if (request.target == "/v1/distributed/connect") {
        response.body = R"({"ok":true,"controller":{"name":"Fake Controller","protocolVersion":"p3.2"}})";
      } else if (request.target.starts_with("/v1/distributed/channel-probe?")) {
        response.body.assign(8388608, 'x');
      } else {
        response.status = 404;
      }
      return response;
    });
    ASSERT_TRUE(controller) << controller.error().message();
    controller_ = std::move(*controller);
    start({}, {{"GARVIK_WORKER_BIN", GARVIK_STUB_WORKER}, {"GARVIK_STUB_WORKER_RECORD", (dir_ / "worker").string()}});
  }
  void TearDown() override {
    // Workers outlive garvik by design, so the test stops what it started before garvik goes.
    invoke("stop_worker_node", {{"controllerPort", 8787}});
    GarvikCommands::TearDown();
  }

  Json start_request(int workers, std::string name) const {
    return {{"request",
             {{"serverUrl", controller_->url()}, {"pairingCode", "SECRET-42"}, {"nodeName", std::move(name)},
              {"workers", workers}, {"proxyPort", controller_->port()}, {"controllerPort", 8787}}}};
  }

  std::unique_ptr<http::Server> controller_;
};

TEST_F(GarvikNodes, AStartedWorkerShowsNoCodeAndStopsByItsControllerUrl) {
  EXPECT_EQ(error_of("start_worker_node", start_request(8, std::string(81, 'n'))),
            "Node name must contain 1-80 characters.");

  const Json started = value_of("start_worker_node", start_request(500, "Desk"));
  ASSERT_TRUE(started.contains("runtime")) << started.dump();
  EXPECT_EQ(started["channel"]["probeBytes"], 8388608);
  const int pid = started["runtime"]["workerPid"].get<int>();
  const std::string args = shown_command_line(pid);
  EXPECT_NE(args.find("--workers 128"), std::string::npos) << args;
  EXPECT_NE(args.find("--name=Desk"), std::string::npos) << args;
  EXPECT_EQ(args.find("SECRET"), std::string::npos) << args;
  EXPECT_EQ(args.find("--interval-ms"), std::string::npos) << args;
  EXPECT_EQ(started.dump().find("SECRET"), std::string::npos);
  ASSERT_TRUE(await([&] { return fs::exists(dir_ / "worker"); }));
  EXPECT_NE(read_all(dir_ / "worker").find("\ncode=SECRET-42\n"), std::string::npos);

  const Json stopped = value_of("stop_worker_node", {{"controllerPort", 8787}, {"serverUrl", controller_->url() + "/ "}});
  EXPECT_EQ(stopped["workers"], Json::array());
  EXPECT_EQ(stopped["workerRunning"], false);
  EXPECT_NE(::kill(pid, 0), 0);
}

#ifdef GARVIK_WITH_SERVICE_RUNTIME

// The controller service started by garvik, and the real worker, which garvik finds beside itself.
class GarvikRealNodes : public GarvikCommands {
 protected:
  void SetUp() override {
    GarvikCommands::SetUp();
    proxy_ = garvik::testing::FakeProxy::start();
    ASSERT_TRUE(proxy_);
    controller_port_ = free_port();
    // The worker's internet check goes through the proxy to the controller's health check, so it stays on loopback.
    start({}, {{"HOME", (dir_ / "home").string()},
               {"XDG_DATA_HOME", (dir_ / "data").string()},
               {"XDG_CACHE_HOME", (dir_ / "cache").string()},
               {"GARVIK_WORKER_BIN", ""},
               {"GARVIK_CONNECTIVITY_CHECK_URL", base() + "/health"}});
  }
  void TearDown() override {
    invoke("stop_local_service");
    GarvikCommands::TearDown();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(controller_port_); }

  std::unique_ptr<garvik::testing::FakeProxy> proxy_;
  std::uint16_t controller_port_ = 0;
};

TEST_F(GarvikRealNodes, TheWorkerConnectsAndShowsOnlineUntilStopped) {
  const std::string code = "NODES-CODE-7";
  const Json controller = value_of("start_controller_node", {{"pairingCode", code}, {"controllerPort", controller_port_}});
  ASSERT_EQ(controller.value("controllerManaged", false), true) << controller.dump();

  const Json started = value_of(
      "start_worker_node",
      {{"request",
        {{"serverUrl", base()}, {"pairingCode", code}, {"nodeName", "Integrated Desk"}, {"workers", 2},
         {"proxyPort", proxy_->port()},
         {"controllerPort", controller_port_}}}});
  ASSERT_TRUE(started.contains("runtime")) << started.dump();
  EXPECT_EQ(started["channel"]["probeBytes"], 8388608);
  EXPECT_EQ(started["channel"]["controllerName"], "Garvik Controller");
  const int pid = started["runtime"]["workerPid"].get<int>();
  EXPECT_NE(started["runtime"]["workerCommand"].get<std::string>().find("garvik-worker run --server"), std::string::npos);
  const std::string args = shown_command_line(pid);
  EXPECT_EQ(args.find(code), std::string::npos) << args;
  EXPECT_EQ(args.find("--interval-ms"), std::string::npos) << args;

  Json online;
  EXPECT_TRUE(await(
      [&] {
        const Json workers = value_of("get_distributed_workers", {{"serverUrl", base()}});
        for (const auto& worker : workers.value("workers", Json::array())) {
          if (worker.value("name", "") == "Integrated Desk" && worker.value("online", false)) online = worker;
        }
        return !online.is_null();
      },
      20s))
      << value_of("get_distributed_workers", {{"serverUrl", base()}}).dump();
  EXPECT_EQ(online["capacity"]["maxWorkers"], 2);
  // Its internet check went through the download proxy it was given.
  EXPECT_TRUE(await([&] {
    const auto targets = proxy_->targets();
    return std::ranges::find(targets, base() + "/health") != targets.end();
  }));

  const Json stopped = value_of("stop_worker_node", {{"controllerPort", controller_port_}, {"serverUrl", base() + "/ "}});
  EXPECT_EQ(stopped["workers"], Json::array());
  EXPECT_NE(::kill(pid, 0), 0);
}

#endif

}  // namespace
