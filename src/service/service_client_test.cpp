/*
 * Tests of the controller client, run in two ways: reply reading is fed hand-made replies, and
 * whole calls go over HTTP to a small server started inside the test. Tables pair each input with
 * the exact text, request or error kind it must give, so a changed wording, path or header shows
 * up as a failed comparison. The fake servers answer on other threads while the test thread waits
 * in a call, which is why their handlers and the test share data under a mutex. The job body
 * writer is checked against the general JSON writer, whose output it has to equal byte for byte.
 */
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
using namespace std::chrono_literals;

TEST(ControllerReply, EachCallerWordsItsOwnFailures) {
  // A pattern may leave out the second "{}": this one shows the status and never the body, so "not
  // shown" must be missing from the 404 answer.
  constexpr FailureTexts status_only{"x {}", "Job service returned {}.", "Job response could not be read: {}"};
  // The fourth field sets as_received: neither masking nor the cap applies, so the 599 case shows
  // SECRET-1 and the bare number without "<unknown status code>".
  constexpr FailureTexts as_received{"x {}", "Service returned {}: {}", "Service response is invalid: {}", true};
  // Long enough to show a cut: under as_received all 5000 bytes must reach the message.
  const std::string long_body(5000, 'b');
  const struct {
    FailureTexts texts;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> code;
    // One string serves both outcomes, so a case that succeeds where an error was due (or the
    // reverse) fails the same comparison.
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
    // The label takes just the first 40 bytes of the body, which keeps the 5000-byte case readable
    // when it fails.
    EXPECT_EQ(value ? value->dump() : value.error().message(), c.answer) << c.status << " " << c.body.substr(0, 40);
  }
}

// What the fake controller saw of one request.
struct Seen {
  // The three parts are joined by single spaces, so a request without a body ends in a space, as
  // in "GET /v1/distributed/jobs?limit=7 ".
  std::string line;  // method, target and body
  // An absent header and an empty one both come out as "" here and in `type`.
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
    // Every typed call needs a 2xx body that is JSON. An empty object is enough, because views are
    // read tolerantly and missing fields do not fail the call.
    response.body = "{}";
    return response;
  });
  ASSERT_TRUE(server);
  // The added "/" gives the base URL a trailing slash. Paths must still be joined with exactly
  // one, or the recorded targets would begin with "//v1".
  auto controller = ControllerClient::over(service_http_client(), (*server)->url() + "/",
                                           {.pairing_code = "CODE-1", .node_token = {}});
  ASSERT_TRUE(controller);
  const FailureTexts texts = write_call_texts("Service is unavailable: {}");
  // The slash belongs to the id and must arrive as "a%2Fb"; left bare, it would split the id into
  // two path segments.
  ASSERT_TRUE(controller->distributed_job("a/b", texts));
  ASSERT_TRUE(controller->distributed_jobs(7, texts));
  ASSERT_TRUE(controller->set_worker_paused("node_abc", true, texts));
  // The keys are given as b, a and expected as a, b: the written text follows the JSON value's key
  // order, not the order of the initializer.
  ASSERT_TRUE(controller->create_distributed_job(platform::json::Value{{"b", 1}, {"a", 2}}, texts));
  ASSERT_TRUE(controller->cancel_area_job("j 1", texts));
  ASSERT_TRUE(controller->area_result("j1", true, texts));
  ASSERT_TRUE(controller->move_area_job("j1", 3, texts));
  // Compared in order, so the entries must follow the calls above. The client holds a code
  // throughout, yet it appears on pause and create alone: the area calls go without it even when
  // they change something, as cancel and move do. POSTs without a body must also show no content
  // type.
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

// Every refusal the controller gives a worker's upload or result, in the controller's words. Only one whose cause
// goes with the file (its name, its size, what stands at its place) is for good: the panorama then fails with the
// controller's text. Any other leaves the task unfinished, for the controller to hand out again; so does every
// refused result. A text that asks for the upload again is never read as for good.
TEST(ControllerClient, ReadsEachRefusalOfAnUploadOrAResult) {
  const std::string moved = "/out/sub was removed or moved away while the upload arrived; nothing was published there, "
                            "send the upload again";
  const std::string replaced = "/out/pa.jpg was not written: its temporary /out/.pa.jpg.0123456789ab.part was replaced "
                               "by another file before it took its place; send the upload again";
  const std::string gone = "/out is no longer the output folder this job started in (it was removed, moved away or "
                           "replaced); the job's remaining panoramas were not downloaded";
  const struct {
    // Chooses the call under test. The same status can differ between the two: a 413 is for good
    // on an upload but not on a result.
    bool result;  // the task's result, else an upload
    std::uint16_t status;
    std::string error;
    std::string message;  // none when empty
    bool for_good;
  } cases[] = {
      {false, 400, "invalid_artifact_name", "artifact name must end in .jpg, .jpeg, .png, .webp, .json", true},
      {false, 400, "invalid_path", "", true},
      {false, 413, "body_too_large", "", true},
      {false, 409, "artifact_path_conflict", "/out/sub is not a plain folder", true},
      {false, 409, "artifact_folder_moved", moved, false},
      {false, 409, "artifact_replaced", replaced, false},
      {false, 409, "output_folder_gone", gone, false},
      {false, 409, "task_not_leased", "", false},
      {false, 401, "invalid_node_token", "", false},
      {false, 404, "not_found", "", false},
      {false, 405, "method_not_allowed", "", false},
      {false, 500, "internal_error", "", false},
      {false, 503, "output_folder_busy", "/out is no longer locked for this job; send the upload again later", false},
      {false, 503, "output_folder_unreachable",
       "/out cannot be reached just now (permission denied); the job waits, and goes on by itself once the folder "
       "can be reached again (or cancel it)",
       false},
      {false, 503, "", "", false},  // over the controller's connection limit: no body at all
      {false, 507, "insufficient_storage", "no space left on device writing /out/pa.jpg", false},
      {true, 400, "invalid_request", "row.filename must be a string", false},
      {true, 401, "invalid_node_token", "", false},
      {true, 409, "task_not_leased", "", false},
      {true, 409, "artifact_missing", R"(row.filename "pa.jpg" names no file uploaded for task t1)", false},
      {true, 413, "body_too_large", "", false},
  };
  std::mutex mutex;
  // The reply for the current case: the loop sets it before each call, and the handler returns a
  // copy of it.
  http::ServerResponse answer;
  auto server = http::Server::start({}, [&](const http::ServerRequest&) {
    std::lock_guard lock(mutex);
    return answer;
  });
  ASSERT_TRUE(server);
  auto controller = ControllerClient::over(service_http_client(), (*server)->url(), {.node_token = "token-1"});
  ASSERT_TRUE(controller);
  for (const auto& c : cases) {
    const std::string label = fmt::format("{} {} {}", c.result ? "result" : "upload", c.status, c.error);
    platform::json::Value body = platform::json::Value::object();
    if (!c.error.empty()) body["error"] = c.error;
    if (!c.message.empty()) body["message"] = c.message;
    {
      std::lock_guard lock(mutex);
      answer.status = c.status;
      // A case without an error code sends a truly empty body rather than "{}", so the reading of
      // refusals also meets a reply that is not JSON.
      answer.body = c.error.empty() ? "" : platform::json::write_compact(body);
    }
    // Checks the table itself, not the client: a row whose text says "again" may not be marked as
    // for good.
    EXPECT_FALSE(c.for_good && c.message.find("again") != std::string::npos) << label << ": the text asks for it again";
    std::optional<Error> error;
    if (c.result) {
      auto posted = controller->submit_result("/r/t1", platform::json::Value{{"status", "failed"}}, "posting");
      if (!posted) error = posted.error();
    } else {
      // The handler ignores the request, so the bytes sent have no bearing on the outcome.
      auto sent = controller->upload_artifact("node_1", "t1", "pa.jpg", "\xFF\xD8", 10s, "uploading");
      if (!sent) error = sent.error();
    }
    // Each case has a status outside 2xx, so a call that succeeds is wrong. Stopping here also
    // keeps the lines below from reading an empty optional.
    ASSERT_TRUE(error) << label;
    EXPECT_EQ(error->is(Error::Kind::refused), c.for_good) << label << ": " << error->message();
    // A refusal for good that brings no message, such as 400 invalid_path, still has the kind
    // `refused` but falls back to the "server returned 400" wording checked in the other branch.
    if (c.for_good && !c.message.empty()) {
      EXPECT_EQ(error->message(), c.message) << label;
    } else {
      EXPECT_TRUE(error->message().starts_with(fmt::format("server returned {}", c.status))) << label << ": "
                                                                                              << error->message();
    }
  }
}

// The tree lists its keys in another order than the body is written in; both texts must still
// agree.
TEST(DistributedJobBody, IsTheTextOfTheTreeItStandsFor) {
  namespace json = platform::json;
  const json::Value options = {{"storageMode", "upload-back"}, {"outputDir", "/d\"ir"}, {"name", "é"}};
  // The null width has to be written as null, not dropped, and nested objects must come out as in
  // the tree.
  const json::Value payload = {{"provider", "google"}, {"image", {{"zoom", 3}, {"width", nullptr}}}};
  // The empty list must give an empty array, and the 300 equal ids must all be kept. The explicit
  // length 9 carries the string past its embedded NUL, which would otherwise end it after "nul",
  // and takes in the literal's closing NUL as well.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a"},
      {"AF1QipN\"quoted\"", "back\\slash", "line\nend", std::string("nul\0ctl\x01", 9), "ü→𝄞", "a"},
      std::vector<std::string>(300, std::string(40, 'x')),
  };
  for (const auto& ids : cases) {
    const json::Value tree = {{"payload", payload}, {"panoids", ids}, {"options", options}};
    // The ids are taken by value and let go while writing, so the function works on a copy and the
    // table's entry is still whole for the label.
    EXPECT_EQ(distributed_job_body(options, ids, payload), json::write_compact(tree)) << ids.size();
  }
}

TEST(ControllerClient, NoReplyIsWordedByTheCaller) {
  auto server = http::Server::start({}, [](const http::ServerRequest&) { return http::ServerResponse{}; });
  ASSERT_TRUE(server);
  // Copied out first, since the server that knows its address is destroyed on the next line.
  const std::string url = (*server)->url();
  server->reset();  // nothing listens there any more
  auto controller = ControllerClient::over(probe_http_client(), url);
  ASSERT_TRUE(controller);
  // Without a reply only the first pattern is used, so the other two can be empty; had a reply
  // been refused or unreadable, the message would lack the expected start.
  auto reply = controller->distributed_workers({"Worker service is unavailable: {}", "", ""});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message().starts_with("Worker service is unavailable: ")) << reply.error().message();
  // Tests that there is no value at all, not that the value is false: a controller answering
  // outside 2xx would give a value holding false, and this check would fail.
  EXPECT_FALSE(controller->health());
}

}  // namespace
}  // namespace garvik::service
