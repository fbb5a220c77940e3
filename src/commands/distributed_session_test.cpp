// create_session_distributed_download against a scripted controller on loopback: which workers count, what is
// refused before anything is sent, how the reply's job id is read, and which ids a Google job leaves out.
#include "commands/distributed_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/job_config.h"
#include "core/testing/images.h"
#include "core/testing/temp_dir.h"
#include "platform/fs/file.h"
#include "platform/http/server.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "tests/support/fake_streetview.h"

namespace garvik::commands {
namespace {

namespace http = platform::http;

constexpr std::string_view online_google = R"({"workers":[{"online":true,"providers":["google"]}]})";

// Answers each path with its scripted reply and remembers every request.
class ScriptedController {
 public:
  ScriptedController() {
    replies_["/v1/distributed/workers"] = {200, std::string(online_google)};
    replies_["/v1/distributed/jobs"] = {200, R"({"jobId":"job_1234"})"};
    replies_["/v1/distributed/connect"] = {200, R"({"ok":true,"controller":{"name":"c","protocolVersion":"p3.2"}})"};
    server_ = std::move(*http::Server::start({}, [this](const http::ServerRequest& request) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      http::ServerResponse response;
      const auto reply = replies_.find(request.target);
      response.status = reply == replies_.end() ? 404 : reply->second.first;
      response.body = reply == replies_.end() ? "{}" : reply->second.second;
      return response;
    }));
  }
  std::string url() const { return server_->url(); }
  void answer(const std::string& path, std::uint16_t status, std::string body) {
    std::lock_guard lock(mutex_);
    replies_[path] = {status, std::move(body)};
  }
  std::vector<http::ServerRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The body of the one job posted.
  json::Value posted_job() {
    for (const auto& request : requests()) {
      if (request.method == "POST" && request.target == "/v1/distributed/jobs") return *json::parse_value(request.body);
    }
    return json::Value();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<std::uint16_t, std::string>> replies_;
  std::vector<http::ServerRequest> requests_;
  std::unique_ptr<http::Server> server_;
};

class SessionDownload : public garvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fake_ = garvik::testing::FakeStreetView::start();
    for (auto id : {"PanoAAAAAAA", "PanoBBBBBBB"}) fake_->add(garvik::testing::FakePanorama{.panoid = id});
    environment_ = fake_->environment();
    services_ = std::make_unique<Services>(1, environment_);
    args_.server_url = controller_.url();
    args_.config = core::default_job_config();
    args_.config.inline_panoids = "PanoAAAAAAA PanoBBBBBBB";
    args_.config.output_dir = (dir_ / "out").string();
    args_.config.zoom = 1;
    args_.config.resize_width.reset();
    args_.config.resize_height.reset();
    args_.config.naming_template = "{panoid}_z{zoom}.jpg";
  }

  std::expected<std::string, Error> create() { return create_session_distributed_download(args_, *services_); }
  std::string error() {
    auto created = create();
    return created ? "answered " + *created : created.error().message();
  }
  // The text at `key` of the options the job was posted with, to a controller of its own; none when it is left out.
  std::optional<std::string> posted_option(const std::string& key) {
    ScriptedController controller;
    args_.server_url = controller.url();
    EXPECT_EQ(error(), "answered job_1234");
    const json::Value options = controller.posted_job()["options"];
    return options.contains(key) ? std::optional<std::string>(options[key]) : std::nullopt;
  }

  ScriptedController controller_;
  std::unique_ptr<garvik::testing::FakeStreetView> fake_;
  platform::process::FixedEnvironment environment_;
  std::unique_ptr<Services> services_;
  CreateSessionArgs args_;
};

TEST_F(SessionDownload, OnlyAnOnlineWorkerOfTheExactProviderCounts) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(online_google), true},
      {R"({"workers":[7,{"online":true,"providers":["mapillary","google"]}]})", true},
      {R"({"workers":[{"online":"true","providers":["google"]}]})", false},
      {R"({"workers":[{"online":true,"providers":["Google"]}]})", false},
      {R"({"workers":[{"online":false,"providers":["google"]}]})", false},
      {R"({"workers":[{"online":true,"providers":"google"}]})", false},
      {R"({"workers":[]})", false},
      {R"({"workers":{}})", false},
      {"[]", false},
  };
  for (const auto& [workers, counts] : cases) {
    controller_.answer("/v1/distributed/workers", 200, workers);
    EXPECT_EQ(error(), counts ? "answered job_1234" : "没有支持 google 的在线 Worker，请在节点页面连接设备") << workers;
  }
  controller_.answer("/v1/distributed/workers", 404, "{}");
  EXPECT_EQ(error(), "Distributed worker service returned 404 Not Found.");
}

TEST_F(SessionDownload, RefusalsBeforeAnythingIsSent) {
  const core::JobConfig config = args_.config;
  const std::pair<std::function<void(CreateSessionArgs&)>, std::string> cases[] = {
      {[](CreateSessionArgs& a) { a.config.provider = "Google"; }, "下载任务的数据来源无效"},
      {[](CreateSessionArgs& a) { a.config.mapillary.bbox = core::Bbox{1, 2, 3, 4}; },
       "session 下载需要使用已经保存的影像清单"},
      {[](CreateSessionArgs& a) { a.config.source_size_mode = "Auto"; }, "来源尺寸选择方式必须为 manual 或 auto"},
      {[](CreateSessionArgs& a) { a.config.naming_template = "{panoid}..jpg"; },
       R"(naming template "{panoid}..jpg" renders file names such as "PANORAMA_ID_0123456789_jpg", but a file name )"
       "must end in .jpg, .jpeg, .png, .webp, .json"},
      {[](CreateSessionArgs& a) { a.config.inline_panoids = "not-an-id"; }, "当前结果没有可下载的影像"},
      {[](CreateSessionArgs& a) { a.server_url = "http://192.168.1.10:8787"; }, "连接远程主控需要填写配对码"},
      {[](CreateSessionArgs& a) { a.server_url = "127.0.0.1:8787"; }, "控制服务地址无效："},
  };
  for (const auto& [change, message] : cases) {
    args_.config = config;
    args_.server_url = controller_.url();
    change(args_);
    EXPECT_TRUE(error().starts_with(message)) << error();
  }
  EXPECT_TRUE(controller_.requests().empty());
}

TEST_F(SessionDownload, ReplyMustCarryATextJobId) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jobId":""})", "answered "},
      {R"({"jobId":5})", "控制服务没有返回下载任务编号"},
      {R"({"job":"job_1234"})", "控制服务没有返回下载任务编号"},
      {R"("job_1234")", "控制服务没有返回下载任务编号"},
  };
  for (const auto& [reply, answer] : cases) {
    controller_.answer("/v1/distributed/jobs", 200, reply);
    EXPECT_EQ(error(), answer) << reply;
  }
  controller_.answer("/v1/distributed/jobs", 400, R"({"error":"invalid_request"})");
  EXPECT_EQ(error(), R"(Service returned 400 Bad Request: {"error":"invalid_request"})");
  // A refusal with the controller's words for it is told in those words alone.
  const std::string busy = args_.config.output_dir +
                           " is being written by another job (garvik pid 4242); wait until it ends, or choose another "
                           "output folder";
  controller_.answer("/v1/distributed/jobs", 409,
                     json::write_compact(json::Value{{"error", "output_folder_busy"}, {"message", busy}}));
  EXPECT_EQ(error(), busy);
}

TEST_F(SessionDownload, ACodeForALoopbackControllerIsCheckedConnectedAndSent) {
  args_.pairing_code = " PAIR-1 ";
  ASSERT_EQ(error(), "answered job_1234");
  const auto requests = controller_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/distributed/connect");
  EXPECT_EQ(requests[0].body, R"({"pairingCode":"PAIR-1"})");
  EXPECT_EQ(requests[1].header("x-garvik-pairing-code"), std::nullopt);
  EXPECT_EQ(requests[2].header("x-garvik-pairing-code"), "PAIR-1");

  args_.pairing_code = "abc";
  EXPECT_EQ(error(), "Pairing code must be 4-64 ASCII letters, numbers, hyphens, or underscores.");
}

TEST_F(SessionDownload, JobNameIsTrimmedAndCutToItsFirst120Characters) {
  const std::string n119(119, 'n');
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {" Survey 1 ", "Survey 1"},
      {n119 + "地图", n119 + "地"},
  };
  for (const auto& [given, sent] : cases) {
    args_.name = given;
    EXPECT_EQ(posted_option("name"), sent);
  }
}

// The controller keeps the token in the job's options, where a page reloaded before the answer came finds its job.
TEST_F(SessionDownload, TheStartsTokenGoesInTheJobsOptionsAsSentAndNoneWithout) {
  for (const auto& token : {std::optional<std::string>(), std::optional<std::string>("7d0c3b1e-ab_9")}) {
    args_.start_token = token;
    EXPECT_EQ(posted_option("startToken"), token);
  }
}

TEST_F(SessionDownload, GoogleAutoSizeLeavesOutConfirmedOutputs) {
  // Resized outputs have a known size in either mode, whatever zoom the automatic choice lands on.
  args_.config.naming_template = "{panoid}.jpg";
  args_.config.resize_width = 1024;
  args_.config.resize_height = 512;
  std::filesystem::create_directories(dir_ / "out");
  ASSERT_TRUE(platform::fs::write_file(dir_ / "out" / "PanoAAAAAAA.jpg",
                                       garvik::testing::jpeg_of(garvik::testing::test_image(1024, 512))));
  struct Case {
    std::string mode;
    bool overwrite;
    json::Value sent;
  } cases[] = {
      {"auto", false, {"PanoBBBBBBB"}},
      {"manual", false, {"PanoAAAAAAA", "PanoBBBBBBB"}},
      {"auto", true, {"PanoAAAAAAA", "PanoBBBBBBB"}},
  };
  for (const auto& c : cases) {
    ScriptedController controller;
    args_.server_url = controller.url();
    args_.config.source_size_mode = c.mode;
    args_.config.overwrite = c.overwrite;
    ASSERT_EQ(error(), "answered job_1234") << c.mode;
    EXPECT_EQ(controller.posted_job()["panoids"], c.sent) << c.mode << c.overwrite;
  }

  ScriptedController controller;
  args_.server_url = controller.url();
  args_.config.source_size_mode = "auto";
  args_.config.overwrite = false;
  args_.config.inline_panoids = "PanoAAAAAAA";
  EXPECT_EQ(error(), "当前清单中的影像均已下载，请刷新下载记录");
  EXPECT_TRUE(controller.requests().empty());
}

}  // namespace
}  // namespace garvik::commands
