// Metadata sessions through garvik's command interface, as the front end drives them: garvik starts the metadata
// program that sits beside it in the build folder, and the test reads the project folder it leaves.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <mutex>

#include "platform/http/server.h"
#include "tests/e2e/program.h"

namespace {

using namespace garvik::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = garvik::platform::http;

// Drives metadata sessions from creation through import, processing, fetching and cancelling, and
// checks the replies, the progress and the project folder. Long requests run on a second thread
// while the test polls progress, cancels, and then collects the error from the future. This token
// goes into each session request, and its text is searched for in replies, errors and, in the
// first test, stored files, where it must not turn up.
constexpr std::string_view token = "tok-SECRET";
// Reaching a step of a session means starting the metadata program, which takes seconds on a busy machine.
constexpr auto stage_limit = 60s;

class GarvikMetadata : public GarvikCommands {
 protected:
  void SetUp() override {
    GarvikCommands::SetUp();
    start();
  }

  // Takes the request by value to add the token, then searches the whole serialized reply, so a
  // leak in a nested field is caught too.
  Json session(Json request) {
    request["accessToken"] = token;
    Json value = value_of("metadata_request", {{"request", request}});
    EXPECT_EQ(value.dump().find(token), std::string::npos);
    return value;
  }
  // The counterpart for requests that must fail. Callers whose request stays open until a cancel
  // pass a longer limit, as the usual one is meant for prompt replies.
  std::string session_error(Json request, std::chrono::seconds limit = reply_limit) {
    request["accessToken"] = token;
    std::string error = error_of("metadata_request", {{"request", request}}, limit);
    EXPECT_EQ(error.find(token), std::string::npos) << error;
    return error;
  }
  // Sent without a token, and answered while a session is still running, which the polling below
  // depends on.
  Json progress() { return value_of("metadata_progress"); }
};

TEST_F(GarvikMetadata, CreateImportProcessAndOneSessionAtATime) {
  const fs::path parent = dir_ / "projects";
  const Json created = session({{"action", "session_create"}, {"kind", "project"}, {"name", "Imp"},
                                {"parentDir", parent.string()}, {"provider", "google"}});
  const std::string folder = created.value("workspaceDir", "");
  ASSERT_EQ(folder, (parent / "Imp").string()) << created.dump();

  // The mixed-case header must be recognised, and the empty timestamp in the second row is the one
  // missing date.
  write_all(dir_ / "in.csv", "Panoid,Lat,Lng,timestamp\nAbCdEfGhIjK,47.1,8.5,2021-05-01\nXyZ_0123456,47.2,8.6,\n");
  const Json imported = session({{"action", "session_import"}, {"workspaceDir", folder}, {"provider", "google"},
                                 {"inputPaths", {(dir_ / "in.csv").string()}}});
  EXPECT_EQ(imported["summary"]["count"], 2) << imported.dump();
  EXPECT_EQ(imported["summary"]["missingDates"], 1);

  // The threshold is given as text but compared as a number: 47.1 is dropped and 47.2 is kept, so
  // one record remains.
  const Json north = {{{"name", "filter_by_conditions"},
                       {"conditions", {{{"key", "latitude"}, {"op", ">"}, {"value", "47.15"}, {"logic", "and"}}}}}};
  const Json processed = session({{"action", "session_process"}, {"workspaceDir", folder}, {"revision", "raw"},
                                  {"name", "north"}, {"steps", north}});
  EXPECT_EQ(processed["summary"]["count"], 1) << processed.dump();
  // Compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(progress(), Json::parse(R"({"completed":1,"images":1,"stage":"complete","total":1})"));

  // A step that holds the session until it is cancelled (bounded, so it ends by itself; the bound outlasts the
  // test's waits before the cancel, and the held request outlasts the bound).
  write_all(dir_ / "hold.py",
            "import time\n"
            "def hold(records, params, ctx):\n"
            "    ctx.progress(1, 2)\n"
            "    deadline = time.monotonic() + 80\n"
            "    while time.monotonic() < deadline:\n"
            "        time.sleep(0.01)\n"
            "    return records\n"
            "OPERATIONS = [{'name': 'hold', 'label': 'hold', 'apply': hold}]\n");
  const Json modules = {(dir_ / "hold.py").string()};
  // The request blocks until its session ends, so it needs its own thread. If an assertion below
  // leaves the test early, the future's destructor waits for that thread, which is why the step
  // has to end by itself.
  auto held = std::async(std::launch::async, [&] {
    return session_error({{"action", "session_process"}, {"workspaceDir", folder}, {"name", "held"},
                          {"operationModules", modules}, {"steps", {{{"name", "hold"}}}}},
                         held_reply_limit);
  });
  Json running;
  ASSERT_TRUE(await([&] {
    running = progress();
    return running.value("stage", "") == "process";
  }, stage_limit)) << running.dump();

  // The second session is refused with an error that a metadata task is already running; it is not
  // queued.
  EXPECT_EQ(session_error({{"action", "session_inspect"}, {"workspaceDir", folder}}), "已有元信息任务正在运行");
  // Listing operations does not need the session slot, so it works while the step is held. The
  // module's operation comes last in the list.
  const Json operations = session({{"action", "operations"}, {"provider", "google"}, {"operationModules", modules}});
  EXPECT_EQ(operations["operations"].back()["name"], "hold") << operations.dump();

  EXPECT_EQ(value_of("cancel_metadata"), Json());
  // Ten seconds is far below the step's own 80-second bound, so an end within it comes from the
  // cancel.
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.get(), "元信息任务已取消；重新获取相同区域时继续读取缓存");
  // Progress keeps the stage at which the session was stopped and does not move on to "complete".
  EXPECT_EQ(progress().value("stage", ""), "process");

  // The slot is free again, and the project kept what was stored before the cancel.
  const Json inspected = session({{"action", "session_inspect"}, {"workspaceDir", folder}, {"revision", "raw"}});
  // The cancelled run named "held" must not have added a revision.
  EXPECT_EQ(inspected["manifest"]["revisions"].size(), 1u) << inspected.dump();
  for (const auto& entry : fs::recursive_directory_iterator(parent)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_all(entry.path()).find(token), std::string::npos) << entry.path();
    }
  }
}

TEST_F(GarvikMetadata, CancelOfAStreetViewFetchCancelsItsAreaJobOnTheController) {
  // A controller whose one area job stays half done until it is cancelled.
  std::mutex mutex;
  // Written by the server's handler and read by the test, hence the mutex. Both are declared
  // before the controller and so outlive it.
  std::vector<std::string> targets;
  auto controller = http::Server::start({}, [&](const http::ServerRequest& request) {
    {
      std::lock_guard lock(mutex);
      targets.push_back(request.method + " " + request.target);
    }
    http::ServerResponse response;
    if (request.method == "POST" && request.target == "/v1/area/jobs") {
      response.body = R"({"jobId":"a1","state":"queued"})";
    } else if (request.method == "GET" && request.target == "/v1/area/jobs/a1") {
      // This answer stays "running" even after the cancel, so the fetch cannot end by seeing a
      // finished job.
      response.body = R"({"jobId":"a1","state":"running","progress":{"checkedLocations":5,"totalLocations":10,)"
                      R"("uniquePanoIds":2}})";
    } else if (request.method == "POST" && request.target == "/v1/area/jobs/a1/cancel") {
      response.body = R"({"jobId":"a1","state":"cancelled"})";
    } else {
      response.status = 404;
      response.body = R"({"error":"area_job_not_found"})";
    }
    return response;
  });
  ASSERT_TRUE(controller) << controller.error().message();

  const Json ring = {{20, 10}, {20.01, 10}, {20, 10.01}};
  const Json created = session({{"action", "session_create"}, {"name", "SV"}, {"provider", "google"},
                                {"parentDir", (dir_ / "projects").string()}, {"boundsCoordinates", ring}});
  const std::string folder = created.value("workspaceDir", "");
  // The fetch does not return while the job is half done, so it runs on its own thread as well.
  auto fetching = std::async(std::launch::async, [&] {
    return session_error({{"action", "session_fetch"}, {"workspaceDir", folder},
                          {"serviceUrl", (*controller)->url()}},
                         held_reply_limit);
  });
  Json running;
  ASSERT_TRUE(await([&] {
    running = progress();
    // Waiting for 5, the controller's checkedLocations, proves that the job was created and polled
    // before the cancel is sent.
    return running.value("stage", "") == "area-job" && running.value("completed", 0) == 5;
  }, stage_limit)) << running.dump();
  EXPECT_EQ(running["total"], 10);

  EXPECT_EQ(value_of("cancel_metadata"), Json());
  ASSERT_EQ(fetching.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fetching.get(), "元信息任务已取消；重新获取相同区域时继续读取缓存");
  {
    // The controller is still up here, so the list is read under the lock.
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(targets.begin(), targets.end(), "POST /v1/area/jobs/a1/cancel"), targets.end());
  }
  const Json stored = Json::parse(read_all(fs::path(folder) / "session.json"));
  // The job id is still in the project's session file after the cancel.
  EXPECT_EQ(stored["source"]["jobId"], "a1");
}

}  // namespace
