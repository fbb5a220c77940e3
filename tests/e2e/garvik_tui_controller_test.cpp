// garvik-tui's controller commands against the real controller service, started on loopback for each test, and a
// retry after a run on a real worker of it.

#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "platform/http/server.h"
#include "tests/e2e/controller_service.h"
#include "tests/e2e/program.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/fake_streetview.h"

namespace {

using namespace garvik::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

// The code the tests store in order to act on a remote controller. It is the controller helper's
// own constant, so the test and the service can't drift apart.
constexpr const char* pairing_code = controller_pairing_code;

// Each test works inside one temporary folder, where `run` starts the program once per call and
// hands back its exit code and both output streams. All runs of a test share one config file
// there, so what `config set` stores in one run holds for the later ones.
class GarvikTuiController : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("garvik-tui-controller-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left under the same name would bring in an old config.json, and with it a stored
    // pairing code or history that the tests expect to be absent.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Run {
    // Stays at -1 unless the program gave an exit code, so a missing one can't pass for success.
    int code = -1;
    std::string out;
    std::string err;
  };
  // `environment` adds to the settings every run gets (the fake's URL templates for a download, say).
  Run run(std::vector<std::string> args, std::map<std::string, std::string> environment = {}) {
    // The first call uses run0, the next run1 and so on, so no run starts among files that an
    // earlier one left in its folder.
    const fs::path folder = dir_ / ("run" + std::to_string(runs_++));
    fs::create_directories(folder);
    // `insert` leaves keys that are already there alone, so a test that passes one of these two
    // settings itself keeps its own value.
    environment.insert({{"GARVIK_CLI_CONFIG", (dir_ / "config.json").string()}, {"GARVIK_SERVICE_URL", ""}});
    Program program(folder, std::move(args), environment);
    Run result;
    // No exit code becomes -1, which fails the tests' checks for 0 as well as those for 1.
    result.code = program.exit_code().value_or(-1);
    result.out = program.out();
    result.err = program.err();
    return result;
  }

  fs::path dir_;
  // GoogleTest builds a new fixture object for each test, so the numbering starts at 0 every time.
  int runs_ = 0;
};

// Covers both outcomes of `status`: a dead controller is something to report, not a failure of the
// command, so both runs exit with 0.
TEST_F(GarvikTuiController, StatusOfALiveAndADeadController) {
  const Controller controller(dir_ / "controller");
  // The address is given with a slash at its end; the expected first line has it without one.
  const Run live = run({"--server", controller.url() + "/", "status"});
  EXPECT_EQ(live.code, 0) << live.err;
  EXPECT_THAT(live.out, StartsWith("server:  " + controller.url() + "\nok:      true  health=true  version=true  latency="));
  EXPECT_THAT(live.out, HasSubstr("message: Service is reachable.\nbackend: Garvik Controller 0.4.2\n"));
  EXPECT_THAT(live.out, HasSubstr("\narea:    concurrency=8 fetchTimeoutMs=15000\nstrategies: grid\n"));
  EXPECT_THAT(live.out, HasSubstr("\nworkers: protocol=p3.2\n"));

  // Nothing is started on this free port, so connecting to it should fail at once rather than time
  // out.
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
  const Run down = run({"--server", dead, "status"});
  EXPECT_EQ(down.code, 0) << down.err;
  // The regex has to match the whole output, so it also shows that no backend, area or workers
  // lines follow when the service is down. Only the latency is left open.
  EXPECT_THAT(down.out, ::testing::MatchesRegex("server:  " + dead +
                                                 "\nok:      false  health=false  version=false  latency=[0-9]+ms\n"
                                                 "message: Service is unreachable.\n"));
}

// One worker is paused through the loopback address and resumed through the remote one, so the
// pairing rule is seen to depend on the address used and not on the controller or the worker.
TEST_F(GarvikTuiController, WorkersListPauseAndResumeWithThePairingRule) {
  const Controller controller(dir_ / "controller");
  EXPECT_EQ(run({"--server", controller.url(), "workers", "list"}).out, "no workers registered\n");
  // Registers a node by request alone, with no worker program running, which is enough for
  // listing, pausing and resuming.
  const std::string node = controller.register_worker("lab-1");
  ASSERT_THAT(node, StartsWith("node_"));

  const Run list = run({"--server", controller.url(), "workers", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, StartsWith("node           state      name                     capacity   current            protocol\n"));
  EXPECT_THAT(list.out, HasSubstr(" lab-1 "));
  EXPECT_THAT(list.out, HasSubstr(" idle "));

  // A loopback controller needs no code.
  const Run paused = run({"--server", controller.url(), "workers", "pause", " " + node + " "});
  EXPECT_EQ(paused.code, 0) << paused.err;
  // The id was passed with a blank on either side and must come back without them.
  EXPECT_THAT(paused.out, HasSubstr("worker  " + node + "  paused (state="));

  // A remote controller: no stored code stops the call before anything is sent; a wrong code is refused by the
  // controller; the right one is accepted.
  const Run no_code = run({"--server", controller.remote_url(), "workers", "resume", node});
  EXPECT_EQ(no_code.code, 1);
  // The message says, in Chinese, that a remote controller needs a pairing code, and names the
  // command that stores one.
  EXPECT_THAT(no_code.err, HasSubstr("远程主控需要配对码：请先运行 `garvik-tui config set pairing-code <code>`"));
  // Stored in the config file that all runs of this test share, so the next run sends it.
  ASSERT_EQ(run({"config", "set", "pairing-code", "wrong-code"}).code, 0);
  const Run wrong = run({"--server", controller.remote_url(), "workers", "resume", node});
  EXPECT_EQ(wrong.code, 1);
  // The 403 comes from the service, so this time the request did go out, unlike the one without a
  // code.
  EXPECT_THAT(wrong.err, HasSubstr("Service returned 403 Forbidden"));
  ASSERT_EQ(run({"config", "set", "pairing-code", pairing_code}).code, 0);
  // `config show` must mask the code even though it is stored and in use.
  EXPECT_THAT(run({"config", "show"}).out, HasSubstr("pairing-code: ****\n"));
  const Run resumed = run({"--server", controller.remote_url(), "workers", "resume", node});
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  // The state is idle again, which undoes the pause made earlier through the loopback address.
  EXPECT_EQ(resumed.out, "worker " + node + " resumed (state=idle)\n");

  // The prefix is right but the rest isn't a valid id, so a check of the prefix alone would let
  // this through.
  const Run invalid = run({"--server", controller.url(), "workers", "pause", "node_ab"});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_THAT(invalid.err, HasSubstr("Distributed worker node id is invalid."));
}

// A job id is text from the command line that ends up in a request path. It has to stay a single
// path segment, whatever characters it holds.
TEST_F(GarvikTuiController, AJobIdCannotAddressAnotherEndpoint) {
  const Controller controller(dir_ / "controller");
  const std::string node = controller.register_worker("lab-2");
  // Pasted in as it stands, the two dots would climb out of the jobs' path to the worker's pause
  // endpoint, and the question mark would turn whatever follows into a query. Encoded, it is just
  // an unknown job, hence the 404.
  const Run cancel = run({"--server", controller.url(), "workers", "job", "cancel", "../workers/" + node + "/pause?"});
  EXPECT_EQ(cancel.code, 1);
  EXPECT_THAT(cancel.err, HasSubstr("Service returned 404 Not Found"));
  // The 404 alone doesn't prove that nothing happened, so the worker's state is read back as well.
  const Run list = run({"--server", controller.url(), "workers", "list"});
  EXPECT_THAT(list.out, HasSubstr(" idle "));
  EXPECT_THAT(list.out, Not(HasSubstr("paused")));
}

// Covers commands that work without a service and input that is refused before one is contacted.
// The later runs point at addresses where nothing answers, so the error text tells which check
// came first.
TEST_F(GarvikTuiController, LocalCommandsAndInputErrorsNeedNoController) {
  // The file holds A, A and B, and the inline option adds A again: four ids, of which two are
  // unique and two are duplicates. The output lists them in order of first appearance.
  write_all(dir_ / "ids.txt", "PanoAAAAAAAAAAAAAAAAAA\nPanoAAAAAAAAAAAAAAAAAA\nPanoBBBBBBBBBBBBBBBBBB\n");
  const Run parse = run({"parse", "-i", (dir_ / "ids.txt").string(), "--inline", "PanoAAAAAAAAAAAAAAAAAA"});
  EXPECT_EQ(parse.code, 0) << parse.err;
  EXPECT_EQ(parse.out, "unique panoids: 2\nduplicates: 2\n  PanoAAAAAAAAAAAAAAAAAA\n  PanoBBBBBBBBBBBBBBBBBB\n");
  // No input at all is an empty result, not an error.
  EXPECT_EQ(run({"parse"}).out, "unique panoids: 0\nduplicates: 0\n");

  const Run process = run({"metadata", "process", "--workspace", dir_.string()});
  EXPECT_EQ(process.code, 1);
  // The message says, in Chinese, that processing metadata needs a JSON file given with --recipe.
  EXPECT_THAT(process.err, HasSubstr("处理元信息需要 --recipe JSON 文件"));

  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
  // Two points enclose no area. The complaint is about the bounds and not the connection, so the
  // check runs before any request.
  const Run bounds = run({"--server", dead, "area", "start", "--bounds", "1,2;3,4"});
  EXPECT_EQ(bounds.code, 1);
  EXPECT_THAT(bounds.err, HasSubstr("area bounds require at least three points"));
  // Three points pass the bounds check, which lets the 5 m distance reach its own lower limit of
  // 10 m.
  const Run distance =
      run({"--server", dead, "area", "start", "--bounds", "1,2;3,4;5,6", "--distance-m", "5"});
  EXPECT_THAT(distance.err, HasSubstr("Invalid area request: Search density distance must be at least 10 meters."));
  // Nothing is wrong with this input, so the command does try the dead port. This is the contrast
  // that gives the two checks above their meaning.
  const Run cancel = run({"--server", dead, "area", "cancel", "j1"});
  EXPECT_THAT(cancel.err, HasSubstr("Area service is unavailable: "));
  // The address is from a range reserved for documentation. No pairing code is stored in this test
  // either, so the message shows that the empty id list is noticed before the pairing rule
  // applies.
  const Run create = run({"--server", "http://192.0.2.1:8787", "workers", "job", "create", "-o", "/data"});
  EXPECT_THAT(create.err, HasSubstr("no panoids for the distributed job"));
}

// Takes an area job from its start to the exported files, then cancels a second one. The
// controller does the lookups, so the fake's URL templates go into its environment and not into
// that of the runs.
TEST_F(GarvikTuiController, AreaJobStartPollResultAndCancel) {
  auto streetview = garvik::testing::FakeStreetView::start();
  const Controller controller(dir_ / "controller",
                              {"GARVIK_AREA_LOOKUP_URL_TEMPLATE=" + streetview->lookup_url_template(),
                               "GARVIK_PHOTO_META_URL_TEMPLATE=" + streetview->metadata_url_template()});
  // Points are separated by semicolons, each as latitude and longitude. Three is the fewest that
  // `area start` accepts.
  const std::string bounds = "-33.86,151.20;-33.87,151.21;-33.88,151.20";

  const Run strategies = run({"--server", controller.url(), "area", "strategy", "list"});
  EXPECT_EQ(strategies.code, 0) << strategies.err;
  EXPECT_THAT(strategies.out, StartsWith("key                label\ngrid "));
  const Run plan = run({"--server", controller.url(), "area", "tiles-plan", "--bounds", bounds});
  EXPECT_EQ(plan.code, 0) << plan.err;
  // Parsing throws if anything besides JSON is on standard output, so the plan must be printed
  // without a heading.
  EXPECT_TRUE(Json::parse(plan.out).is_object()) << plan.out;

  const Run started = run({"--server", controller.url(), "area", "start", "--bounds", bounds, "--density", "dense"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_THAT(started.out, StartsWith("started area job "));
  // The id runs from the end of "started area job ", which is 17 characters long, to the end of
  // that line.
  const std::string job = started.out.substr(17, started.out.find('\n') - 17);
  EXPECT_THAT(started.out, HasSubstr("\narea job state="));
  const Json history = Json::parse(read_all(dir_ / "config.json"))["history"];
  // Two area commands ran before this one, yet there is a single entry: listing strategies and
  // planning tiles leave no history.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["id"], job);
  EXPECT_EQ(history[0]["command"], "area-start");
  EXPECT_EQ(history[0]["summary"], "strategy=default distance=1000m");

  const Run polled = run({"--server", controller.url(), "area", "poll", job, "--interval-ms", "50"});
  EXPECT_EQ(polled.code, 0) << polled.err;
  // The pattern is tied to the end of the output, so the last state printed must be a final one; a
  // final state followed by more polling wouldn't match.
  EXPECT_THAT(polled.out, ::testing::ContainsRegex("area job state=(completed|completed_with_errors) [^\n]*\n$"));

  const Run saved = run({"--server", controller.url(), "area", "result", job, "-o", (dir_ / "out").string()});
  EXPECT_EQ(saved.code, 0) << saved.err;
  // Both counts must start with a digit from 1 to 9, so a job that ended without finding anything
  // fails here.
  EXPECT_THAT(saved.out, ::testing::ContainsRegex("\ncounts: checked=[1-9][0-9]* success=[1-9][0-9]* errors="));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 6);

  const Run again = run({"--server", controller.url(), "area", "start", "--bounds", bounds});
  ASSERT_EQ(again.code, 0) << again.err;
  const std::string second = again.out.substr(17, again.out.find('\n') - 17);
  const Run cancelled = run({"--server", controller.url(), "area", "cancel", second});
  EXPECT_EQ(cancelled.code, 0) << cancelled.err;
  // The state after the cancel is left open, as the test doesn't control how far the small job has
  // got by then.
  EXPECT_THAT(cancelled.out, StartsWith("cancelled area job " + second + "\narea job state="));
}

TEST_F(GarvikTuiController, DistributedJobCreateListCancelAndPoll) {
  const Controller controller(dir_ / "controller");
  write_all(dir_ / "ids.txt", "PanoAAAAAAAAAAAAAAAAAA\nPanoBBBBBBBBBBBBBBBBBB\n");
  // A and B from the file plus a repeated A inline make three ids but two panoids, the total
  // expected below.
  const std::vector<std::string> create = {"workers", "job", "create", "-i", (dir_ / "ids.txt").string(),
                                           "--inline", "PanoAAAAAAAAAAAAAAAAAA", "-o", (dir_ / "data").string()};

  // A controller off this machine needs the stored code; the refusal comes before anything is sent.
  std::vector<std::string> remote = {"--server", controller.remote_url()};
  // The server option belongs to the program and not to the command, so it has to come first.
  remote.insert(remote.end(), create.begin(), create.end());
  const Run refused = run(remote);
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("config set pairing-code"));
  ASSERT_EQ(run({"config", "set", "pairing-code", pairing_code}).code, 0);
  const Run created = run(remote);
  ASSERT_EQ(created.code, 0) << created.err;
  // No worker is registered in this test, so nothing can have been completed or failed yet and the
  // zeros are certain.
  EXPECT_THAT(created.out, ::testing::MatchesRegex("created distributed job [^ ]+ with 2 panoids\n"
                                                   "distributed job state=[a-z]+ total=2 completed=0 failed=0 "
                                                   "percent=0.0%.*\n"));
  // "created distributed job " is 24 characters long. The search for the closing blank starts
  // there too, or it would find the one after "created".
  const std::string job = created.out.substr(24, created.out.find(' ', 24) - 24);

  // A template whose names the controller could never store gets no job, with the reason a local job gives.
  std::vector<std::string> dotted = remote;
  dotted.insert(dotted.end(), {"--naming-template", "{panoid}."});
  const Run unnamed = run(dotted);
  EXPECT_EQ(unnamed.code, 1);
  EXPECT_THAT(unnamed.err, HasSubstr(R"(naming template "{panoid}." renders file names such as )"
                                     R"("PANORAMA_ID_0123456789_jpg", but a file name must end in .jpg, .jpeg, )"));

  const Run listed = run({"--server", controller.url(), "workers", "job", "list"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out, StartsWith("JOB                    STATE"));
  EXPECT_THAT(listed.out, HasSubstr(job));
  EXPECT_THAT(listed.out, HasSubstr("0/2"));
  // Two line feeds are the heading and one job. The create without a code and the one with the bad
  // template therefore left nothing behind.
  EXPECT_EQ(std::ranges::count(listed.out, '\n'), 2) << listed.out;

  const Run cancelled = run({"--server", controller.url(), "workers", "job", "cancel", job});
  EXPECT_EQ(cancelled.code, 0) << cancelled.err;
  EXPECT_THAT(cancelled.out, StartsWith("cancelled distributed job " + job + "\ndistributed job state=cancelled "));
  // A cancelled job is already at its end, so the poll returns with its state and exit code 0
  // rather than waiting for progress.
  const Run polled = run({"--server", controller.url(), "workers", "job", "poll", job});
  EXPECT_EQ(polled.code, 0) << polled.err;
  EXPECT_THAT(polled.out, StartsWith("distributed job state=cancelled total=2 "));
}

// The six files of `area result`, twice into one folder: the second set takes a suffix and replaces nothing.
TEST_F(GarvikTuiController, AreaResultWritesTheExportFiles) {
  namespace http = garvik::platform::http;
  const Json result = {
      {"jobId", "done"},
      {"checkedLocations", 9},
      {"successResults",
       {{{"panoId", "pano-a"}, {"location", {{"lat", 40}, {"lng", -74.5}}}, {"copyright", "A, B"}}}},
      {"errorResults", {{{"error", "no imagery"}}}},
      {"uniquePanoIds", {"pano-a", 5, "pano-b"}},
      {"downloadTime", 1773479102007},
      {"durationMillis", 5000}};
  // The handler refers to `result` instead of copying it. That works because `result` is declared
  // first and so outlives the server.
  auto controller = http::Server::start({}, [&](const http::ServerRequest& request) {
    http::ServerResponse response;
    if (request.target == "/v1/area/jobs/done/result") {
      response.body = result.dump();
    } else {
      response.status = 404;
      response.body = R"({"error":"no such job"})";
    }
    return response;
  });
  ASSERT_TRUE(controller) << controller.error().message();
  const std::string url = (*controller)->url();

  const fs::path out = dir_ / "out";
  std::set<std::string> names;
  for (int round = 0; round < 2; ++round) {
    // The blanks around the folder must be dropped; the first line of the output is compared with
    // the plain path.
    const Run saved = run({"--server", url, "area", "result", "done", "-o", " " + out.string() + " "});
    ASSERT_EQ(saved.code, 0) << saved.err;
    std::istringstream lines(saved.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_THAT(line, StartsWith("saved area result done into " + (out / "area-metadata-").string()));
    std::getline(lines, line);
    // The count is 3 because it takes in every entry of uniquePanoIds, even the number 5, which
    // the text file leaves out.
    EXPECT_EQ(line, "counts: checked=9 success=1 errors=1 uniquePanoids=3");
    // The lines are read one after another, so this order is part of what is checked.
    for (const char* key : {"json", "panoidsTxt", "metadataCsv", "successJson", "errorsJson", "summaryJson"}) {
      std::getline(lines, line);
      ASSERT_THAT(line, StartsWith(std::string("  ") + key + ": "));
      const fs::path file = line.substr(line.find(": ") + 2);
      EXPECT_TRUE(fs::is_regular_file(file)) << file;
      // Gathers the names over both rounds; a file written over an earlier one would add no new
      // name.
      names.insert(file.filename());
      if (std::string(key) == "panoidsTxt") {
        EXPECT_EQ(read_all(file), "pano-a\npano-b\n");
      }
      if (std::string(key) == "metadataCsv") {
        EXPECT_EQ(read_all(file),
                  "panoid,lat,lng,year,month,day,copyright,source,status,error\n"
                  "pano-a,40.00000000,-74.50000000,,,,\"A, B\",area-metadata,success,\n");
      }
      if (std::string(key) == "summaryJson") {
        const Json summary = Json::parse(read_all(file));
        EXPECT_EQ(summary["finishedAtMillis"], 1773479102007);
        // The start is worked out as the end less the duration: 1773479102007 - 5000 =
        // 1773479097007.
        EXPECT_EQ(summary["createdAtMillis"], 1773479097007);
      }
    }
  }
  // Six files in each of two rounds, all with different names.
  EXPECT_EQ(names.size(), 12u);

  const Run missing = run({"--server", url, "area", "result", "gone", "-o", out.string()});
  EXPECT_EQ(missing.code, 1);
  // The service's own error text is passed on after the status.
  EXPECT_THAT(missing.err, HasSubstr("Service returned 404 Not Found: {\"error\":\"no such job\"}"));
  const Run blank = run({"--server", url, "area", "result", "done", "-o", "  "});
  EXPECT_THAT(blank.err, HasSubstr("Output directory is required."));
}

// A folder that an older local run left failed lists in, then written by a run on workers with failures of its own:
// the run's end on the controller replaces the lists, so `download --retry-failed` into that folder takes exactly the
// workers' failures, never the older run's ids.
TEST_F(GarvikTuiController, RetryFailedAfterARunOnWorkersTakesTheWorkersFailures) {
  auto streetview = garvik::testing::FakeStreetView::start();
  auto proxy = garvik::testing::FakeProxy::start();
  ASSERT_TRUE(streetview && proxy);
  // Given to the local downloads and to the worker alike, so both fetch from the same fake and its
  // counters see them all.
  const std::map<std::string, std::string> endpoints = {
      {"GARVIK_PHOTO_META_URL_TEMPLATE", streetview->metadata_url_template()},
      {"GARVIK_TILE_URL_TEMPLATE", streetview->tile_url_template()}};
  const fs::path out = dir_ / "out";
  // Ids that start with "missing" have no imagery until the fake is given theirs.
  const std::vector<std::string> older = {"missingOlder0000000001", "missingOlder0000000002", "missingOlder0000000003"};
  const std::vector<std::string> on_workers = {"missingWorker000000001", "missingWorker000000002"};

  // One id that works and three that don't, so the older run leaves a failed list in a folder that
  // also holds an image.
  const std::string older_ids = "PanoOlderOk00000000001," + older[0] + "," + older[1] + "," + older[2];
  const Run local =
      run({"download", "--inline", older_ids, "-o", out.string(), "--zoom", "1", "--metadata-retries", "1"}, endpoints);
  // The ids of a failed list, each ended by a line feed, in whatever order the run's downloads ended.
  const auto listed = [&] {
    // A multiset keeps repeats, so an id written twice doesn't compare equal to the expected list.
    std::multiset<std::string> ids;
    const std::string text = read_all(out / "failed_panoids.txt");
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      ids.insert(text.substr(at, end - at));
    }
    // The loop drops text after the last line feed: "a\nb" would give just a. Such a file yields a
    // marker that equals no expected list, so a half-written one can't pass.
    return text.empty() || text.back() == '\n' ? ids : std::multiset<std::string>{"<cut off>"};
  };
  // The rest of the test depends on this starting point. Without the older ids in the list, their
  // absence later would prove nothing.
  ASSERT_EQ(listed(), std::multiset<std::string>(older.begin(), older.end())) << local.out << local.err;

  const Controller controller(dir_ / "controller");
  fs::create_directories(dir_ / "worker");
  // The worker takes a bare port, so this keeps what follows the last colon of the proxy's URL.
  const std::string proxy_port = proxy->url().substr(proxy->url().rfind(':') + 1);
  std::map<std::string, std::string> worker_environment = endpoints;
  // The connectivity check is pointed at the fake, which keeps it on this machine.
  worker_environment.insert({{"GARVIK_CONNECTIVITY_CHECK_URL", streetview->url() + "/fake/stats"},
                             {"XDG_CACHE_HOME", (dir_ / "cache").string()}});
  // Keeps running in the background while the test goes on. Declared after the controller and the
  // fakes, it is destroyed before them.
  Program worker(dir_ / "worker",
                 {"run", "--server", controller.url(), "--pairing-code", pairing_code, "--interval-ms", "100",
                  "--workers", "2", "--real", "--proxy-port", proxy_port},
                 worker_environment, GARVIK_WORKER_PROGRAM);
  // The job is created only once the worker shows as online, so the poll below isn't spent waiting
  // for it to start.
  ASSERT_TRUE(await([&] { return controller.get("/v1/distributed/workers").body.find(R"("online":true)") !=
                                 std::string::npos; }, 30s))
      << worker.err();
  const Run created =
      run({"--server", controller.url(), "workers", "job", "create", "--inline",
           "PanoWorkerOk0000000001," + on_workers[0] + "," + on_workers[1], "-o", out.string(), "--zoom", "1"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string job = created.out.substr(24, created.out.find(' ', 24) - 24);
  const Run polled = run({"--server", controller.url(), "workers", "job", "poll", job, "--interval-ms", "50"});
  ASSERT_EQ(polled.code, 0) << polled.err;
  // One of the three ids has imagery and two have none. The pattern is tied to the end of the
  // output, so these are the final counts.
  EXPECT_THAT(polled.out,
              ::testing::ContainsRegex("distributed job state=[a-z_]+ total=3 completed=1 failed=2 [^\n]*\n$"))
      << worker.err();
  // The end's lists, as a local run over the same ids would leave them. Missing, the retry below shows what it takes.
  const std::multiset<std::string> workers_failures(on_workers.begin(), on_workers.end());
  // Waits for the file instead of reading it once, because the poll's last line says nothing about
  // whether the lists have been written. Equality also rules out a list that merely gained the new
  // ids beside the older ones.
  EXPECT_TRUE(await([&] { return listed() == workers_failures; }, 30s))
      << read_all(out / "failed_panoids.txt") << read_all(dir_ / "controller" / "service.log");

  // Every id has imagery now: whichever the retry takes, it downloads, so only the requests tell which it took.
  for (const auto& id : older) streetview->add({.panoid = id});
  for (const auto& id : on_workers) streetview->add({.panoid = id});
  // Both earlier runs asked for metadata of these ids; without the reset their requests would be
  // counted as the retry's.
  streetview->reset_counters();
  // No ids are given, so the failed list in the output folder is the only source.
  const Run retry = run({"download", "-o", out.string(), "--retry-failed", "--zoom", "1"}, endpoints);
  EXPECT_EQ(retry.code, 0) << retry.out << retry.err;
  EXPECT_THAT(retry.out, HasSubstr("source panoids: 2\n"));
  EXPECT_THAT(retry.out, HasSubstr("done state=completed success=2 failed=0 "));
  for (const auto& id : on_workers) EXPECT_EQ(streetview->metadata_requests(id), 1u) << id;
  for (const auto& id : older) EXPECT_EQ(streetview->metadata_requests(id), 0u) << id;
  // The id that the worker did download must not be fetched again either.
  EXPECT_EQ(streetview->metadata_requests("PanoWorkerOk0000000001"), 0u);
  // The images are under the default template's names, which hold the id between underscores.
  const auto saved = [&](const std::string& id) {
    return std::ranges::any_of(fs::directory_iterator(out), [&](const fs::directory_entry& file) {
      return file.path().filename().string().find("_" + id + "_") != std::string::npos;
    });
  };
  for (const auto& id : on_workers) EXPECT_TRUE(saved(id)) << id;
  // Confirms on disk what the counters say: no image of an older id has appeared, although the
  // fake could now serve one.
  for (const auto& id : older) EXPECT_FALSE(saved(id)) << id;
}

}  // namespace
