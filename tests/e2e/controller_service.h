#pragma once
// The controller service as the build places it, started on loopback for one test: `node server.js` with its
// database, area queue and home in the test's folder. Needs GARVIK_NODE and GARVIK_SERVICE_SCRIPT.

#include <string>
#include <vector>

#include "tests/e2e/program.h"

namespace garvik::e2e {

// The code the controller is started with.
inline constexpr const char* controller_pairing_code = "tui-e2e-code";

// The controller service as `node server.js` with its state in the test folder; ended when destroyed.
class Controller {
 public:
  explicit Controller(const fs::path& dir, const std::vector<std::string>& extra = {}) : port_(free_port()) {
    fs::create_directories(dir);
    std::vector<std::string> settings = {
        "PORT=" + std::to_string(port_),
        "GARVIK_CONTROLLER_HOST=127.0.0.1",
        std::string("GARVIK_WORKER_PAIRING_CODE=") + controller_pairing_code,
        "GARVIK_CONTROLLER_DB=" + (dir / "controller.sqlite3").string(),
        "GARVIK_AREA_JOB_STATE_FILE=" + (dir / "area-jobs" / "queue.json").string(),
        "HOME=" + dir.string(),
    };
    settings.insert(settings.end(), extra.begin(), extra.end());
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
    variables.insert(variables.end(), settings.begin(), settings.end());
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string node = GARVIK_NODE;
    std::string script = GARVIK_SERVICE_SCRIPT;
    std::vector<char*> argv = {node.data(), script.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "service.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    EXPECT_EQ(::posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_TRUE(await([&] { return roundtrip(port_, get_request("/health")).status == 200; }, 20s))
        << read_all(dir / "service.log");
  }
  ~Controller() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A name that is not loopback by the console's rule but that the HTTP client resolves to loopback by itself, so
  // remote-controller behaviour is exercised without traffic leaving the machine.
  std::string remote_url() const { return "http://garvik-e2e.localhost:" + std::to_string(port_); }

  Reply get(const std::string& target) const { return roundtrip(port_, get_request(target)); }

  Reply post(const std::string& target, const nlohmann::json& body) const {
    const std::string text = body.dump();
    return roundtrip(port_, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                                "\r\n\r\n" + text);
  }

  // A worker node as garvik-worker registers one; its node id.
  std::string register_worker(const std::string& name) const {
    const Reply reply = post("/v1/distributed/workers/register",
                             {{"name", name},
                              {"providers", {"google"}},
                              {"version", "0.4.2"},
                              {"protocolVersion", "p3.2"},
                              {"capacity", {{"maxWorkers", 2}, {"maxBytesPerSecond", nullptr}}},
                              {"metrics",
                               {{"bytesPerSecond", 0}, {"imagesPerMinute", nullptr}, {"success", 0}, {"failed", 0},
                                {"lastHeartbeatMillis", 0}}}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body).value("nodeId", "");
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = 0;
};

}  // namespace garvik::e2e
