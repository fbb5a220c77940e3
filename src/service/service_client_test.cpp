#include "service/service_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/http/server.h"
#include "platform/json/writer.h"
#include "service/service_url.h"

namespace garvik::service {
namespace {

namespace http = platform::http;

TEST(ControllerReply, EachCallerWordsItsOwnFailures) {
  constexpr FailureTexts status_only{"x {}", "Job service returned {}.", "Job response could not be read: {}"};
  constexpr FailureTexts as_received{"x {}", "Service returned {}: {}", "Service response is invalid: {}", true};
  const std::string long_body(5000, 'b');
  const struct {
    FailureTexts texts;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> code;
    std::string answer;  // the value written compactly, or the error
  } cases[] = {
      {write_call_texts("x {}"), 200, R"( {"a":1} )", std::nullopt, R"({"a":1})"},
      {write_call_texts("x {}"), 403, "bad code SECRET-1", "SECRET-1", "Service returned 403 Forbidden: bad code ********"},
      {write_call_texts("x {}"), 599, "", std::nullopt, "Service returned 599 <unknown status code>: "},
      {status_only, 404, "not shown", std::nullopt, "Job service returned 404 Not Found."},
      {status_only, 200, "{", std::nullopt, "Job response could not be read: EOF while parsing an object at line 1 column 1"},
      {as_received, 599, "SECRET-1", "SECRET-1", "Service returned 599: SECRET-1"},
      {as_received, 500, long_body, std::nullopt, "Service returned 500 Internal Server Error: " + long_body},
      // A refusal of a write call is told in the controller's words, its code masked as in any shown body; what
      // carries no such words, or is no refusal, is shown as it was.
      {write_call_texts("x {}"), 409, R"({"error":"output_folder_busy","message":"/srv/out is being written"})",
       std::nullopt, "/srv/out is being written"},
      {write_call_texts("x {}"), 400, R"({"message":"code SECRET-1 is wrong","error":"bad"})", "SECRET-1",
       "code ******** is wrong"},
      {write_call_texts("x {}"), 403, R"({"error":"invalid_pairing_code"})", std::nullopt,
       R"(Service returned 403 Forbidden: {"error":"invalid_pairing_code"})"},
      {write_call_texts("x {}"), 409, R"({"error":"e","message":""})", std::nullopt,
       R"(Service returned 409 Conflict: {"error":"e","message":""})"},
      {write_call_texts("x {}"), 409, R"({"error":"e","message":{"text":"t"}})", std::nullopt,
       R"(Service returned 409 Conflict: {"error":"e","message":{"text":"t"}})"},
      {write_call_texts("x {}"), 503, R"({"error":"e","message":"later"})", std::nullopt,
       R"(Service returned 503 Service Unavailable: {"error":"e","message":"later"})"},
      {status_only, 409, R"({"error":"e","message":"not for reads"})", std::nullopt, "Job service returned 409 Conflict."},
      {as_received, 409, R"({"message":"m"})", std::nullopt, R"(Service returned 409 Conflict: {"message":"m"})"},
  };
  for (const auto& c : cases) {
    http::Response reply;
    reply.status = c.status;
    reply.body = c.body;
    auto value = read_controller_reply(reply, c.texts, c.code);
    EXPECT_EQ(value ? value->dump() : value.error().message(), c.answer) << c.status << " " << c.body.substr(0, 40);
  }
}

// What the fake controller saw of one request.
struct Seen {
  std::string line;  // method, target and body
  std::string code;
  std::string type;
  bool operator==(const Seen&) const = default;
};

TEST(ControllerClient, PathsBodiesAndTheCodeOnlyOnWriteCalls) {
  std::mutex mutex;
  std::vector<Seen> seen;
  auto server = http::Server::start({}, [&](const http::ServerRequest& request) {
    std::lock_guard lock(mutex);
    seen.push_back({request.method + " " + request.target + " " + request.body,
                    std::string(request.header(pairing_header).value_or("")),
                    std::string(request.header("content-type").value_or(""))});
    http::ServerResponse response;
    response.body = "{}";
    return response;
  });
  ASSERT_TRUE(server);
  auto controller = ControllerClient::over(service_http_client(), (*server)->url() + "/",
                                           {.pairing_code = "CODE-1", .node_token = {}});
  ASSERT_TRUE(controller);
  const FailureTexts texts = write_call_texts("Service is unavailable: {}");
  ASSERT_TRUE(controller->distributed_job("a/b", texts));
  ASSERT_TRUE(controller->distributed_jobs(7, texts));
  ASSERT_TRUE(controller->set_worker_paused("node_abc", true, texts));
  ASSERT_TRUE(controller->create_distributed_job(platform::json::Value{{"b", 1}, {"a", 2}}, texts));
  ASSERT_TRUE(controller->cancel_area_job("j 1", texts));
  ASSERT_TRUE(controller->area_result("j1", true, texts));
  ASSERT_TRUE(controller->move_area_job("j1", 3, texts));
  const std::vector<Seen> expected{
      {"GET /v1/distributed/jobs/a%2Fb ", "", ""},
      {"GET /v1/distributed/jobs?limit=7 ", "", ""},
      {"POST /v1/distributed/workers/node_abc/pause ", "CODE-1", ""},
      {R"(POST /v1/distributed/jobs {"a":2,"b":1})", "CODE-1", "application/json"},
      {"POST /v1/area/jobs/j%201/cancel ", "", ""},
      {"GET /v1/area/jobs/j1/result?view=preview ", "", ""},
      {R"(POST /v1/area/jobs/j1/move {"toIndex":3})", "", "application/json"},
  };
  EXPECT_EQ(seen, expected);
}

TEST(DistributedJobBody, IsTheTextOfTheTreeItStandsFor) {
  namespace json = platform::json;
  const json::Value options = {{"storageMode", "upload-back"}, {"outputDir", "/d\"ir"}, {"name", "é"}};
  const json::Value payload = {{"provider", "google"}, {"image", {{"zoom", 3}, {"width", nullptr}}}};
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a"},
      {"AF1QipN\"quoted\"", "back\\slash", "line\nend", std::string("nul\0ctl\x01", 9), "ü→𝄞", "a"},
      std::vector<std::string>(300, std::string(40, 'x')),
  };
  for (const auto& ids : cases) {
    const json::Value tree = {{"payload", payload}, {"panoids", ids}, {"options", options}};
    EXPECT_EQ(distributed_job_body(options, ids, payload), json::write_compact(tree)) << ids.size();
  }
}

TEST(ControllerClient, NoReplyIsWordedByTheCaller) {
  auto server = http::Server::start({}, [](const http::ServerRequest&) { return http::ServerResponse{}; });
  ASSERT_TRUE(server);
  const std::string url = (*server)->url();
  server->reset();  // nothing listens there any more
  auto controller = ControllerClient::over(probe_http_client(), url);
  ASSERT_TRUE(controller);
  auto reply = controller->distributed_workers({"Worker service is unavailable: {}", "", ""});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message().starts_with("Worker service is unavailable: ")) << reply.error().message();
  EXPECT_FALSE(controller->health());
}

}  // namespace
}  // namespace garvik::service
