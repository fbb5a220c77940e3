/*
 * Checks the metadata commands from address filtering to whole sessions. The area job tests write
 * session files and point them at a local HTTP server that records what arrives, so they can tell
 * a refusal from a request that was sent. The session tests run stub scripts in place of the real
 * runtime and compare the progress and running flag left after success, failure and cancellation.
 */
#include "commands/metadata_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "platform/http/server.h"

namespace garvik::commands {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using platform::process::FixedEnvironment;

const std::string stubs = std::string(GARVIK_TEST_SUPPORT_DIR) + "/mapillary_stubs/";

TEST(MetadataCommands, OnlyLoopbackControllersAreContacted) {
  // The refused addresses include near misses: a loopback address as the prefix of another host
  // name, one that appears only in the path, one behind a login, and one with no scheme.
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1:8787", true},  {"https://127.9.0.1/", true},       {"http://localhost:1", true},
      {"http://a.LOCALHOST", true},     {"http://[::1]:8787/x", true},      {"http://10.0.0.1:8787", false},
      {"http://127.0.0.1.evil.com", false}, {"http://u:p@127.0.0.1", false}, {"ftp://127.0.0.1", false},
      {"http://example.com/127.0.0.1", false}, {"127.0.0.1:8787", false},    {"http://[::2]", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_service_url(url), loopback) << url;
}

// Records each request as method and target, and answers with status_, so a test can switch the
// controller from accepting to refusing.
class AreaJobCancel : public garvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    server_ = std::move(*http::Server::start({}, [this](const http::ServerRequest& request) {
      // The handler runs while the test may be reading the list, so both sides take the mutex;
      // seen() hands out a copy for the same reason.
      std::lock_guard lock(mutex_);
      seen_.push_back(request.method + " " + request.target);
      http::ServerResponse response;
      response.status = status_;
      response.body = status_ == 200 ? R"({"state":"cancelled"})" : "busy";
      return response;
    }));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::filesystem::path session(const std::string& source) {
    // The source is spliced in as raw JSON, so callers pass the text of an object, not a plain
    // string.
    return put("p/session.json", R"({"provider":"google","source":)" + source + "}");
  }

  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::uint16_t status_ = 200;
  // Declared last and so destroyed first, while the mutex and list its handler uses still exist.
  std::unique_ptr<http::Server> server_;
};

TEST_F(AreaJobCancel, PostsOneCancelToTheRecordedController) {
  // The recorded address ends in "/", yet the expected target has a single leading slash, so this
  // also covers the joining of address and path.
  auto file = session(R"({"jobId":"a1","serviceUrl":")" + server_->url() + R"(/"})");
  ASSERT_TRUE(cancel_session_area_job(file));
  EXPECT_EQ(seen(), std::vector<std::string>{"POST /v1/area/jobs/a1/cancel"});

  // On a refusal the status and the body "busy" must both reach the error message.
  status_ = 503;
  auto refused = cancel_session_area_job(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Service returned 503 Service Unavailable: busy");
}

TEST_F(AreaJobCancel, NothingToCancelOrNothingSafeToSend) {
  // An empty second member means the call must succeed without doing anything; otherwise it is the
  // exact error text. The case with the path in its job id names the live server, so only the id
  // check can stop it.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"area"})", ""},
      {R"({"jobId":""})", ""},
      {R"({"jobId":"a1"})", "session 缺少控制服务地址"},
      {R"({"jobId":"../../distributed/jobs/X","serviceUrl":")" + server_->url() + R"("})", "Area job id is invalid."},
      {R"({"jobId":"a1","serviceUrl":"http://192.0.2.1:8787"})", "session 的控制服务地址不在本机：http://192.0.2.1:8787"},
  };
  for (const auto& [source, error] : cases) {
    auto result = cancel_session_area_job(session(source));
    EXPECT_EQ(result ? "" : result.error().message(), error) << source;
  }
  EXPECT_TRUE(cancel_session_area_job(std::nullopt));
  EXPECT_TRUE(cancel_session_area_job(dir_ / "missing" / "session.json"));
  // Covers every case above: neither the quiet successes nor the refusals may have sent a request.
  EXPECT_TRUE(seen().empty());
}

class MetadataRequests : public garvik::testing::TempDirTest {
 protected:
  std::expected<json::Value, Error> request(Services& services, json::Value value) {
    return metadata_request({std::move(value)}, services);
  }
  json::Value progress(Services& services) { return *metadata_progress({}, services); }
  json::Value action(std::string name) { return {{"action", name}, {"workspaceDir", dir_.string()}}; }

  // The variable selects which stub script a session runs, so each test picks a behaviour by file
  // name.
  FixedEnvironment stub(const std::string& name) { return {{"GARVIK_MAPILLARY_RUNTIME", stubs + name}}; }
};

TEST_F(MetadataRequests, SuccessSetsTheFinalProgressAndAFailureFreesTheSlot) {
  FixedEnvironment failing = stub("session_fails.sh");
  Services services(1, failing);
  auto failed = request(services, action("inspect"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("元信息任务失败：")) << failed.error().message();
  EXPECT_FALSE(services.metadata.running);
  // The session failed without success to report, so the progress set at its start is still there.
  EXPECT_EQ(progress(services).dump(), R"({"stage":"starting"})");

  FixedEnvironment echoing = stub("session_echo.sh");
  Services next(1, echoing);
  json::Value counted = action("inspect");
  // The count of 7 must come back as "images":7 in the final progress. The later request has no
  // summary and gets null, and its success also shows that the slot was freed.
  counted["summary"] = {{"count", 7}};
  auto done = request(next, counted);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(progress(next).dump(), R"({"completed":1,"images":7,"stage":"complete","total":1})");
  ASSERT_TRUE(request(next, action("inspect")));
  EXPECT_EQ(progress(next).dump(), R"({"completed":1,"images":null,"stage":"complete","total":1})");
}

TEST_F(MetadataRequests, OneSessionAtATimeWhileOperationsAnswersAndCancelEndsIt) {
  FixedEnvironment slow = stub("session_slow.sh");
  Services services(1, slow);
  auto first = std::async(std::launch::async, [&] { return request(services, action("inspect")); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits until the stub's own progress shows up, which proves that the first session holds the
  // slot before a second is tried. The deadline turns a stuck start into a failed assertion
  // instead of an endless loop.
  while (progress(services).dump() != R"({"completed":1,"total":4})" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(progress(services).dump(), R"({"completed":1,"total":4})");

  auto second = request(services, action("inspect"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "已有元信息任务正在运行");
  auto operations = request(services, {{"action", "operations"}});
  ASSERT_TRUE(operations) << operations.error().message();
  EXPECT_EQ(operations->dump(), R"({"operations":[]})");
  // Answering "operations" must leave the running session's flag and progress as they were.
  EXPECT_TRUE(services.metadata.running);
  EXPECT_EQ(progress(services).dump(), R"({"completed":1,"total":4})");

  ASSERT_TRUE(cancel_metadata({}, services));
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "元信息任务已取消；重新获取相同区域时继续读取缓存");
  EXPECT_FALSE(services.metadata.running);
  // Cancelling keeps the last reported progress; no final stage is written over it.
  EXPECT_EQ(progress(services).dump(), R"({"completed":1,"total":4})");
}

TEST_F(MetadataRequests, ACancelBeforeASessionDoesNotStopTheNextOne) {
  FixedEnvironment echoing = stub("session_echo.sh");
  Services services(1, echoing);
  // This sets the flag in place before any session exists; the request then publishes a new one
  // and must run to its end.
  ASSERT_TRUE(cancel_metadata({}, services));
  EXPECT_TRUE(request(services, action("inspect")));
  EXPECT_FALSE(services.metadata.cancel);
}

}  // namespace
}  // namespace garvik::commands
