// The controller commands against a recording controller on loopback: what they send, and what they answer.
#include "commands/area_commands.h"
#include "commands/distributed_commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "commands/registry.h"
#include "platform/http/server.h"

namespace garvik::commands {
namespace {

namespace http = platform::http;

// A controller on loopback that answers every request with one fixed reply and remembers what it was asked.
class FakeController {
 public:
  explicit FakeController(std::uint16_t status = 200, std::string body = "{\"ok\":true}")
      : status_(status), body_(std::move(body)) {
    // The handler captures `this` and uses the members at request time, so the object has to stay
    // where it was built for as long as the server runs.
    server_ = std::move(*http::Server::start({}, [this](const http::ServerRequest& request) {
      std::lock_guard lock(mutex_);
      // Recorded before the reply goes out, so a test that has its answer can already find the
      // request.
      requests_.push_back(request);
      http::ServerResponse response;
      response.status = route_status(request.target);
      response.body = body_;
      return response;
    }));
  }
  std::string url() const { return server_->url(); }
  // Returns a copy made under the lock, so a test can index into it while the handler may still be
  // appending.
  std::vector<http::ServerRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // A path answered with its own status instead.
  void answer(std::string target, std::uint16_t status) { overrides_.emplace_back(std::move(target), status); }

 private:
  // Compares the whole target, query string included; a target without an override gets the
  // constructor's status.
  std::uint16_t route_status(const std::string& target) const {
    for (const auto& [path, status] : overrides_) {
      if (path == target) return status;
    }
    return status_;
  }
  std::uint16_t status_;
  std::string body_;
  // answer() changes this without taking the mutex, so overrides belong before the first request,
  // as in the "/version" case below.
  std::vector<std::pair<std::string, std::uint16_t>> overrides_;
  std::mutex mutex_;
  std::vector<http::ServerRequest> requests_;
  // Declared last and therefore destroyed first, while the mutex and the vectors used by the
  // handler still exist.
  std::unique_ptr<http::Server> server_;
};

TEST(DistributedCommands, JobListLimits) {
  // An absent limit becomes 20, and given ones are held between 1 and 50. The last case is
  // 4294967299: it is cut to 32 bits before the range is applied, which leaves 3 rather than 50.
  const std::pair<std::optional<std::uint64_t>, std::uint32_t> cases[] = {
      {std::nullopt, 20}, {0, 1}, {7, 7}, {50, 50}, {500, 50}, {(std::uint64_t{1} << 32) + 3, 3}};
  for (const auto& [given, asked] : cases) EXPECT_EQ(distributed_jobs_limit(given), asked);

  FakeController controller(200, "[]");
  // The trailing slash on the server address must not double the one that starts the path, and 500
  // must go out already reduced to 50.
  auto jobs = get_distributed_jobs({.server_url = controller.url() + "/", .limit = 500});
  ASSERT_TRUE(jobs);
  EXPECT_EQ(*jobs, json::Value::array());
  EXPECT_EQ(controller.requests().at(0).target, "/v1/distributed/jobs?limit=50");
}

TEST(DistributedCommands, ReadsCheckIdsAndNeverShowAFailingBody) {
  FakeController controller(404, "secret detail");
  // A slash inside an id would add a path segment, so such an id has to be refused before the URL
  // is built.
  for (const std::string& bad : std::vector<std::string>{"abc", std::string(97, 'a'), "ab/cd"}) {
    EXPECT_EQ(get_distributed_job({.server_url = controller.url(), .job_id = bad}).error().message(),
              "Distributed job id is invalid.");
  }
  // An empty record proves that the three refusals were decided locally; had a request gone out,
  // the 404 text would have come back instead.
  EXPECT_TRUE(controller.requests().empty());
  // The spaces around job_1 are trimmed before the id enters the path. Comparing the whole message
  // shows that the controller's body, "secret detail", is left out of it.
  EXPECT_EQ(get_distributed_job({.server_url = controller.url(), .job_id = " job_1 "}).error().message(),
            "Distributed job service returned 404 Not Found.");
  EXPECT_EQ(controller.requests().at(0).target, "/v1/distributed/jobs/job_1");
  EXPECT_EQ(get_distributed_workers({controller.url()}).error().message(),
            "Distributed worker service returned 404 Not Found.");
  // Nothing is expected to listen on port 1, so the connection fails. Only the start of the
  // message is compared, as the rest depends on the connection error.
  EXPECT_TRUE(get_distributed_workers({"http://127.0.0.1:1"})
                  .error().message().starts_with("Distributed worker service is unavailable: "));
}

TEST(DistributedCommands, WorkerPauseFollowsThePairingRuleThenTheNodeIdRule) {
  FakeController controller;
  // A loopback controller needs no pairing code, so the request goes out without that header. It
  // has no Content-Type either, because pausing is expressed by the path alone.
  auto paused = set_distributed_worker_paused(
      {.server_url = controller.url(), .node_id = " node_abc ", .paused = true, .pairing_code = std::nullopt});
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_EQ(controller.requests().at(0).target, "/v1/distributed/workers/node_abc/pause");
  EXPECT_FALSE(controller.requests().at(0).header("x-garvik-pairing-code"));
  EXPECT_FALSE(controller.requests().at(0).header("Content-Type"));

  // `paused` picks the last path segment, here resume. A code that is given is sent even to
  // loopback, with its outer spaces removed.
  ASSERT_TRUE(set_distributed_worker_paused(
      {.server_url = controller.url(), .node_id = "node_abc", .paused = false, .pairing_code = " CODE1 "}));
  EXPECT_EQ(controller.requests().at(1).target, "/v1/distributed/workers/node_abc/resume");
  EXPECT_EQ(controller.requests().at(1).header("x-garvik-pairing-code"), "CODE1");

  // Each entry breaks the id rule in one way: two characters after the prefix where node_abc has
  // three, no underscore, a capital letter, 81 characters after the prefix, and a dot.
  for (const std::string& bad :
       std::vector<std::string>{"node_ab", "nodeabc", "Node_abc", "node_" + std::string(81, 'a'), "node_a.b"}) {
    EXPECT_EQ(set_distributed_worker_paused(
                  {.server_url = controller.url(), .node_id = bad, .paused = false, .pairing_code = std::nullopt}).error().message(),
              "Distributed worker node id is invalid.")
        << bad;
  }
  // Both the id and the missing code are wrong here. The pairing message wins, which fixes the
  // order of the two checks for a non-loopback address.
  EXPECT_EQ(set_distributed_worker_paused(
                {.server_url = "http://192.168.1.10:1", .node_id = "bad", .paused = false, .pairing_code = std::nullopt}).error().message(),
            "连接远程主控需要填写配对码");
  // Still the two requests from the pause and the resume, so none of the refused calls reached the
  // controller.
  EXPECT_EQ(controller.requests().size(), 2u);
}

TEST(DistributedCommands, CancelChecksTheIdFirstAndShowsTheControllersRefusal) {
  // The leading space alone makes this id invalid, whereas get_distributed_job trims it. The
  // address is remote and has no code, so getting the id message also shows that the id is checked
  // before pairing.
  EXPECT_EQ(cancel_session_distributed_download({.server_url = "http://192.168.1.10:1", .job_id = " job_1", .pairing_code = std::nullopt})
                .error().message(),
            "下载任务编号无效");
  FakeController controller(409, "already finished");
  // Unlike the reads above, a refused cancel carries the response body, since it tells the user
  // why the job could not be cancelled.
  EXPECT_EQ(cancel_session_distributed_download(
                {.server_url = controller.url(), .job_id = "job_1", .pairing_code = std::nullopt}).error().message(),
            "Service returned 409 Conflict: already finished");
  EXPECT_EQ(controller.requests().at(0).target, "/v1/distributed/jobs/job_1/cancel");
  EXPECT_EQ(controller.requests().at(0).body, "");
}

TEST(DistributedCommands, PairingCheckTellsARefusalFromAnUnreachableController) {
  FakeController accepting(200, R"({"ok":true,"controller":{"name":"C","protocolVersion":"p3.2"}})");
  // The outer spaces must be gone from the JSON body compared below, while the case of the code is
  // kept.
  auto accepted = check_controller_pairing({.server_url = accepting.url(), .pairing_code = " GARVIK-abcd-efgh "});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(*accepted, (protocol::PairingCheck{.accepted = true, .refusal = std::nullopt}));
  EXPECT_EQ(accepting.requests().at(0).target, "/v1/distributed/connect");
  EXPECT_EQ(accepting.requests().at(0).body, R"({"pairingCode":"GARVIK-abcd-efgh"})");

  FakeController refusing(403, R"({"error":"invalid_pairing_code"})");
  // A 403 still yields a value: accepted is false and the refusal text takes its reason from the
  // body's error field. The error side of the result is kept for checks that got no verdict.
  auto refused = check_controller_pairing({.server_url = refusing.url(), .pairing_code = "GARVIK-abcd-efgh"});
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_FALSE(refused->accepted);
  EXPECT_EQ(refused->refusal, "Controller rejected this connection: invalid_pairing_code");

  // Nothing is sent for a code the page could not have meant, and a silent port is no refusal.
  EXPECT_FALSE(check_controller_pairing({.server_url = refusing.url(), .pairing_code = "ab"}).has_value());
  // The count stays at one, from the refusal above, so the two-letter code was turned down before
  // sending.
  EXPECT_EQ(refusing.requests().size(), 1U);
  EXPECT_FALSE(
      check_controller_pairing({.server_url = "http://127.0.0.1:1", .pairing_code = "GARVIK-abcd-efgh"}).has_value());
}

TEST(ServiceStatus, EachOutcome) {
  // The result is dereferenced directly because an unreachable service is reported as a status,
  // not as an error. The compared prefix is 21 characters long, including the space after the
  // colon.
  EXPECT_EQ(check_service_status({"http://127.0.0.1:1"})->message.substr(0, 21), "Service unavailable: ");

  FakeController unhealthy(503);
  auto down = check_service_status({unhealthy.url()});
  EXPECT_EQ(down->message, "Service health check failed.");
  EXPECT_EQ(down->warnings, std::vector<std::string>{"The configured backend did not pass health check."});
  // One request means that the check stops after a failed health answer and does not go on to ask
  // for the version.
  EXPECT_EQ(unhealthy.requests().size(), 1u);

  // Health answers 200 while "/version" answers 404, so the two flags must differ and the message
  // must name the version step.
  FakeController old(200, "{}");
  old.answer("/version", 404);
  auto older = check_service_status({old.url()});
  EXPECT_TRUE(older->health_ok);
  EXPECT_FALSE(older->version_ok);
  EXPECT_EQ(older->message, "Service version check returned 404 Not Found.");

  // An empty object is a readable version answer, so version_ok holds, but with no features listed
  // the service is not usable and two warnings result.
  FakeController bare(200, "{}");
  auto empty = check_service_status({bare.url()});
  EXPECT_TRUE(empty->version_ok);
  EXPECT_FALSE(empty->ok);
  EXPECT_EQ(empty->warnings.size(), 2u);

  // "AREA-JOBS" in capitals does not count as the feature, so names are matched by exact case.
  // Missing background jobs costs a warning, yet ok stays true.
  FakeController partial(200, R"({"features":["area-metadata","AREA-JOBS"],"areaMetadata":{"strategies":["grid"]}})");
  auto area_only = check_service_status({partial.url()});
  EXPECT_TRUE(area_only->ok);
  EXPECT_FALSE(area_only->area_jobs_supported);
  EXPECT_EQ(area_only->warnings, std::vector<std::string>{"Backend does not support background area jobs yet."});
  EXPECT_EQ(area_only->area_metadata_strategies, std::vector<std::string>{"grid"});

  // Two JSON values in a row are not one document. This time the call returns an error instead of
  // a status, and since that error is about the version, the same body did not trouble the health
  // step.
  FakeController garbled(200, "{} {}");
  EXPECT_TRUE(check_service_status({garbled.url()})
                  .error().message().starts_with("Service version response could not be read: "));
}

// Runs a command through the registry, as a lookup by name followed by run. The lookup result is
// used unchecked, so `name` must be a registered command. The Services object is built on the
// first call and shared by the later ones.
std::expected<json::Value, Error> invoke(std::string_view name, const json::Value& args) {
  static Services services(1);
  return find_command(name)->run(name, args, services, {});
}

// Builds a request whose corners zigzag, so that they do not lie on one line: three corners are
// (10, 20), (10.001, 20.001) and (10.002, 20). Callers pass 3 for an accepted area and 2 for one
// that is too small.
json::Value area_request(int corners) {
  json::Value bounds = json::Value::array();
  for (int i = 0; i < corners; ++i) bounds.push_back({{"lat", 10 + i * 0.001}, {"lng", 20 + (i % 2) * 0.001}});
  return {{"strategy", nullptr},
          {"boundsCoordinates", bounds},
          {"crawlingDistanceMeters", 25},
          {"options", {{"outdoorOnly", true}, {"searchType", "SVV_TILE_RPC_PHOTO"}}},
          {"filters", {{"date", {{"from", ""}, {"to", ""}}}, {"copyright", ""}, {"sampleSize", 0}}},
          {"seedPoints", nullptr}};
}

TEST(AreaCommands, WhatEachCommandSends) {
  FakeController controller(200, "[]");
  const std::string base = controller.url();
  // An empty `body` stands for a request without one, and the loop then also expects no
  // Content-Type. The move case gives no toIndex and expects 0 to be sent.
  struct Case {
    const char* command;
    json::Value args;
    const char* method;
    std::string target;
    std::string body;
  } cases[] = {
      {"list_area_metadata_jobs", {{"serverUrl", base + "/"}}, "GET", "/v1/area/jobs", ""},
      {"get_area_metadata_job", {{"jobId", " job-1 "}, {"serverUrl", base}}, "GET", "/v1/area/jobs/job-1", ""},
      {"move_area_metadata_job", {{"jobId", "job-1"}, {"serverUrl", base}}, "POST", "/v1/area/jobs/job-1/move",
       R"({"toIndex":0})"},
      {"cancel_area_metadata_job", {{"jobId", "job-1"}, {"serverUrl", base}}, "POST", "/v1/area/jobs/job-1/cancel", ""},
      {"resume_area_metadata_job", {{"jobId", "job-1"}, {"serverUrl", base}}, "POST", "/v1/area/jobs/job-1/resume", ""},
      {"update_area_metadata_job", {{"jobId", "job-1"}, {"request", area_request(3)}, {"serverUrl", base}}, "PATCH",
       "/v1/area/jobs/job-1", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto answer = invoke(c.command, c.args);
    ASSERT_TRUE(answer) << c.command << ": " << answer.error().message();
    EXPECT_EQ(*answer, json::Value::array()) << c.command;
    // Row i matches recorded request i only because each command sends exactly one request; a
    // command that sent two would shift the rows after it.
    const auto sent = controller.requests().at(i);
    EXPECT_EQ(sent.method, c.method) << c.command;
    EXPECT_EQ(sent.target, c.target) << c.command;
    // The update body is long, so only its start is compared. That is enough to show that strategy
    // comes first and that its null is written out rather than dropped.
    if (std::string_view(c.command) == "update_area_metadata_job") {
      EXPECT_TRUE(sent.body.starts_with(R"({"strategy":null,"boundsCoordinates":[)")) << sent.body;
      EXPECT_EQ(sent.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(sent.body, c.body) << c.command;
      EXPECT_EQ(sent.header("Content-Type").has_value(), !c.body.empty()) << c.command;
    }
    EXPECT_FALSE(sent.header("x-garvik-pairing-code"));
  }
}

TEST(AreaCommands, LocalChecksComeFirstAndFailuresNameTheirCommand) {
  FakeController controller(404, "");
  // Both the id and the area are bad; the coordinate message shows that the request is checked
  // before the job id.
  EXPECT_EQ(invoke("update_area_metadata_job", {{"jobId", "bad id"}, {"request", area_request(2)}, {"serverUrl", controller.url()}})
                .error().message(),
            "Area requires at least three coordinates.");
  EXPECT_EQ(invoke("cancel_area_metadata_job", {{"jobId", "a/b"}, {"serverUrl", controller.url()}}).error().message(),
            "Area job id is invalid.");
  EXPECT_TRUE(controller.requests().empty());
  // The controller's body is empty, so the message ends right after the colon and the space.
  EXPECT_EQ(invoke("resume_area_metadata_job", {{"jobId", "j1"}, {"serverUrl", controller.url()}}).error().message(),
            "Area metadata server returned 404 Not Found: ");
  // The same dead address gives different wording for move and for start, so each expected prefix
  // belongs to its own command.
  EXPECT_TRUE(invoke("move_area_metadata_job", {{"jobId", "j1"}, {"toIndex", 2}, {"serverUrl", "http://127.0.0.1:1"}})
                  .error().message().starts_with("Area metadata job could not be moved: "));
  EXPECT_TRUE(invoke("start_area_metadata_job", {{"request", area_request(3)}, {"serverUrl", "http://127.0.0.1:1"}})
                  .error().message().starts_with("Area metadata server is unavailable: "));
}

}  // namespace
}  // namespace garvik::commands
