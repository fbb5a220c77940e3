// Integrated workers started and stopped through garvik's /api/invoke, as the front end does it. A fake controller
// on loopback answers connect and the channel probe; the worker program is the stub, which records how it was
// started and then waits to be stopped.

#include <signal.h>

#include <nlohmann/json.hpp>

#include <cstdio>

#include "platform/http/server.h"
#include "tests/e2e/program.h"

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

}  // namespace
