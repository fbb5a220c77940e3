// garvik-worker as a user runs it: its command line, and registration, lanes and Ctrl-C against the controller
// service on a free loopback port.

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "tests/e2e/program.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/fake_streetview.h"
#include "tests/support/hostile_controller.h"

namespace garvik::e2e {
namespace {

// A test starts the controller service, if it needs one, hands it work over HTTP, and runs workers
// against it while reading their output. The port is chosen by start_controller(), so server(),
// post() and run_args() give a usable address only after it. All programs belong to the fixture,
// so a test that stops at an ASSERT still has them cleaned up.
class GarvikWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("garvik-worker-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The workers go before the controller they talk to, and both before the folder that holds
    // their files.
    programs_.clear();
    controller_.reset();
    fs::remove_all(dir_);
  }

  // Starts the worker and returns without waiting for its end. Each one gets a folder by its
  // number: worker0, worker1 and so on. The reference stays valid when more workers are added,
  // since the vector holds pointers and not the programs themselves.
  Program& worker(std::vector<std::string> args, const std::map<std::string, std::string>& environment = {}) {
    const fs::path dir = dir_ / ("worker" + std::to_string(programs_.size()));
    fs::create_directories(dir);
    programs_.push_back(std::make_unique<Program>(dir, std::move(args), environment));
    return *programs_.back();
  }

  // The controller service with a task source of the tests' own, on a free port.
  void start_controller(const std::map<std::string, std::string>& extra = {}) {
    port_ = free_port();
    std::map<std::string, std::string> environment = {{"PORT", std::to_string(port_)},
                                                      {"GARVIK_WORKER_PAIRING_CODE", "E2E-CODE"},
                                                      {"GARVIK_CONTROLLER_HOST", "127.0.0.1"},
                                                      {"GARVIK_CONTROLLER_DB", (dir_ / "controller.sqlite3").string()},
                                                      {"GARVIK_AREA_JOB_STATE_FILE", (dir_ / "area" / "queue.json").string()}};
    // insert() keeps a key that is already there, so `extra` can add variables but cannot replace
    // the ones set above.
    environment.insert(extra.begin(), extra.end());
    fs::create_directories(dir_ / "controller");
    controller_ = std::make_unique<Program>(dir_ / "controller",
                                            std::vector<std::string>{GARVIK_E2E_TASK_CONTROLLER, GARVIK_SERVICE_DIR},
                                            environment, GARVIK_NODE);
    // The port answers only once the service has said that it listens; a request sent earlier
    // could be refused. A failed ASSERT leaves this helper only, and the test goes on after the
    // call.
    ASSERT_TRUE(await([&] { return controller_->out().find("listening") != std::string::npos; }))
        << controller_->err();
  }

  std::string server() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Each line in `headers` must bring its own line end, as the blank line that closes the head
  // follows directly. An empty body is sent with a length of 0.
  Reply post(std::string_view target, std::string_view body, std::string_view headers = "") {
    return roundtrip(port_, "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n" + std::string(headers) + "\r\n" + std::string(body));
  }

  // A distributed job on the controller: its id.
  std::string create_job(const std::string& body) {
    const Reply created = post("/v1/distributed/jobs", body, "x-garvik-pairing-code: E2E-CODE\r\n");
    EXPECT_EQ(created.status, 200) << created.body;
    std::smatch match;
    EXPECT_TRUE(std::regex_search(created.body, match, std::regex(R"re("jobId":"([A-Za-z0-9_-]+)")re"))) << created.body;
    // Without a match the id is empty and the failure is already noted above. The match points
    // into the reply's text, so the id is copied out before that text goes away.
    return match.size() > 1 ? match[1].str() : "";
  }

  // Asks for the distributed job until it reads in one of `states`; false (the last reply told) when it never does.
  bool await_job(const std::string& job_id, std::initializer_list<std::string_view> states) {
    Reply job;
    // The reply is kept outside the lambda, so the last one seen can be printed when the wait ends
    // in vain.
    const bool reached = await([&] {
      job = roundtrip(port_, get_request("/v1/distributed/jobs/" + job_id));
      return std::ranges::any_of(states, [&](std::string_view state) {
        // The closing quote belongs to the searched text: without it, "completed" would also be
        // found in "completed_with_errors".
        return job.body.find(R"("state":")" + std::string(state) + "\"") != std::string::npos;
      });
    });
    EXPECT_TRUE(reached) << job.body;
    return reached;
  }

  // Takes the list as ready JSON: ["a"] is sent as {"panoids":["a"]}.
  void add_tasks(std::string_view panoids_json) {
    ASSERT_EQ(post("/e2e/tasks", std::string(R"({"panoids":)") + std::string(panoids_json) + "}").status, 200);
  }

  // The search goes on one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa". With a line end as the part it counts the lines of a manifest.
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // Empty until the worker has printed that it is connected, which lets a test poll with it. After
  // that, the first id in the output is returned.
  static std::string node_id(const std::string& out) {
    std::smatch match;
    return std::regex_search(out, match, std::regex("worker (node_[A-Za-z0-9_-]+) connected")) ? match[1].str() : "";
  }

  // A pass every 100 ms keeps the waits short, and the tests that expect nothing to happen count
  // on it: one second covers about ten passes.
  std::vector<std::string> run_args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"run", "--server", server(), "--pairing-code", "E2E-CODE", "--interval-ms", "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  fs::path dir_;
  // Stays 0 until start_controller() has picked a port.
  std::uint16_t port_ = 0;
  std::unique_ptr<Program> controller_;
  std::vector<std::unique_ptr<Program>> programs_;
};

TEST_F(GarvikWorker, CommandLineAndControllerChecks) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  };
  const fs::path folder = dir_;
  // Status 2 comes from reading the command line, status 1 from the checks after it: 70000 does
  // not fit a port number, while 1023 does and is refused later. The last two cases also give a
  // folder as the script, yet report the port or the code, so those are checked before the script.
  const Case cases[] = {
      {{"--version"}, 0, "garvik-worker 0.4.2\n", ""},
      {{}, 2, "", "Usage"},
      {{"run", "--real", "--server", "x", "--pairing-code", "y"}, 2, "", "--proxy-port"},
      {{"controller", "--port", "70000", "--service-script", "s.js"}, 2, "", "70000"},
      {{"controller", "--service-script", folder.string()}, 1, "",
       "Error: controller service script does not exist: " + folder.string() + "\n"},
      {{"controller", "--port", "1023", "--service-script", folder.string()}, 1, "",
       "Error: controller port must be between 1024 and 65535\n"},
      {{"controller", "--pairing-code", "  ", "--service-script", folder.string()}, 1, "",
       "Error: pairing code must not be empty\n"},
  };
  for (const auto& c : cases) {
    Program& program = worker(c.args);
    EXPECT_EQ(program.exit_code(), c.status) << c.args.size();
    // An empty expected text is found at position 0 of any output, so a case that leaves it empty
    // says nothing about that stream.
    EXPECT_NE(program.out().find(c.out), std::string::npos) << program.out();
    EXPECT_NE(program.err().find(c.err), std::string::npos) << program.err();
  }
}

// Small shell scripts take the place of the service, with /bin/sh given as the node program.
// However the service ends, even with status 0, the command itself ends with 1, because a
// controller is meant to keep serving.
TEST_F(GarvikWorker, ControllerReportsHowTheServiceEnded) {
  // The script prints two variables, which shows that the port and the pairing code reach the
  // service through its environment. The brackets make it visible that the blanks around " code "
  // were cut off.
  write_all(dir_ / "exit3.sh", "echo \"$PORT [$GARVIK_WORKER_PAIRING_CODE]\"; exit 3\n");
  write_all(dir_ / "exit0.sh", "exit 0\n");
  write_all(dir_ / "killed.sh", "kill -9 $$\n");
  // 1024 is the lowest port the command accepts. Nothing is opened on it, as the script only
  // prints and ends.
  Program& three = worker({"controller", "--node", "/bin/sh", "--pairing-code", " code ", "--port", "1024",
                           "--service-script", (dir_ / "exit3.sh").string()});
  EXPECT_EQ(three.exit_code(), 1);
  EXPECT_EQ(three.out(), "Garvik controller starting on 0.0.0.0:1024; workers upload artifacts back to this host\n"
                         "1024 [code]\n");
  EXPECT_EQ(three.err(), "Error: controller service exited with exit status: 3\n");

  // Started without a code or a port: the command makes up a pairing code and has to show it, and
  // the error names the default port 8787.
  Program& clean = worker({"controller", "--node", "/bin/sh", "--service-script", (dir_ / "exit0.sh").string()});
  EXPECT_EQ(clean.exit_code(), 1);
  EXPECT_NE(clean.out().find("Pairing code for this controller's workers: "), std::string::npos) << clean.out();
  EXPECT_EQ(clean.err(), "Error: controller service exited cleanly without serving port 8787; check that "
                         "--service-script really starts the local service\n");

  Program& killed = worker({"controller", "--node", "/bin/sh", "--pairing-code", "BRISKO-TEN-LOAM",
                            "--service-script", (dir_ / "killed.sh").string()});
  EXPECT_EQ(killed.exit_code(), 1);
  // A code given by the user is already known, so it is not repeated on the output.
  EXPECT_EQ(killed.out().find("Pairing code"), std::string::npos);
  EXPECT_EQ(killed.err(), "Error: controller service exited with signal: 9\n");

  // Here the service does not start at all, so the message names the node program and not an exit
  // status. The cause after it is the system's wording and is left open.
  Program& missing = worker({"controller", "--node", (dir_ / "no-node").string(), "--service-script",
                             (dir_ / "exit0.sh").string()});
  EXPECT_EQ(missing.exit_code(), 1);
  EXPECT_NE(missing.err().find("Error: failed to start controller with " + (dir_ / "no-node").string() +
                               "\n\nCaused by:\n    "),
            std::string::npos)
      << missing.err();
}

TEST_F(GarvikWorker, RegistersWithTheController) {
  start_controller();
  // The address may end in slashes and the worker count may be 0; both are accepted. The pattern
  // below has to match the whole output, so no other line may be printed.
  Program& ok = worker({"register", "--server", server() + "//", "--pairing-code", "E2E-CODE", "--workers", "0"});
  EXPECT_EQ(ok.exit_code(), 0) << ok.err();
  EXPECT_TRUE(std::regex_match(
      ok.out(), std::regex("registered node=node_[A-Za-z0-9_-]+ protocol=p3.2 compatible=true channel=[0-9]+\\.[0-9] Mbps\n")))
      << ok.out();

  // The answer of the server is kept as the cause, under a first line that tells the user which
  // setting to look at.
  Program& refused = worker({"register", "--server", server(), "--pairing-code", "WRONG"});
  EXPECT_EQ(refused.exit_code(), 1);
  EXPECT_EQ(refused.err(),
            "Error: the controller refused the pairing code; check --pairing-code or GARVIK_WORKER_PAIRING_CODE\n\n"
            "Caused by:\n    server returned 403 Forbidden: {\"error\":\"invalid_pairing_code\"}\n");

  // The code may come from the environment, which keeps it off the command line.
  Program& from_env = worker({"register", "--server", server()}, {{"GARVIK_WORKER_PAIRING_CODE", "E2E-CODE"}});
  EXPECT_EQ(from_env.exit_code(), 0) << from_env.err();
}

TEST_F(GarvikWorker, LanesWorkADistributedJobToTheTaskLimitAndEnd) {
  start_controller();
  const std::string job_body = R"({"options":{"outputDir":")" + (dir_ / "out").string() +
                               R"(","overwrite":false,"storageMode":"upload-back"},"panoids":["pano_a","pano_b",)"
                               R"("pano_c"],"payload":{"provider":"google"}})";
  const std::string job_id = create_job(job_body);

  // The limit of 3 counts for the worker as a whole and not for each lane. The job has just three
  // tasks, so two lanes waiting for three each would not come to an end.
  Program& run = worker(run_args({"--workers", "2", "--max-tasks", "3"}));
  EXPECT_EQ(run.exit_code(), 0) << run.err();
  const std::string out = run.out();
  EXPECT_NE(out.find("connected with 2 concurrent task slot(s), channel "), std::string::npos) << out;
  // Which lane takes which panorama, and in what order they finish, is open. So the lines are
  // counted and each panorama is looked for by itself.
  EXPECT_EQ(count(out, "completed mock lane="), 3u) << out;
  for (const char* panoid : {"pano_a", "pano_b", "pano_c"}) {
    EXPECT_NE(out.find(std::string(" panoid=") + panoid + "\n"), std::string::npos) << out;
  }
  EXPECT_NE(run.err().find("runs mock tasks"), std::string::npos) << run.err();
  // Mock results fetch nothing, so the controller counts them as failed.
  const Reply job = roundtrip(port_, get_request("/v1/distributed/jobs/" + job_id));
  EXPECT_NE(job.body.find(R"("failed":3)"), std::string::npos) << job.body;
}

TEST_F(GarvikWorker, PauseStopsLeasingAndCtrlCEndsAnIdleWorker) {
  start_controller();
  Program& run = worker(run_args({"--workers", "2"}));
  std::string node;
  // The id is assigned anew at each try and is still set after the wait. The pause below needs it
  // in its address.
  ASSERT_TRUE(await([&] { return !(node = node_id(run.out())).empty(); })) << run.err();
  // The pause has to be confirmed before the task is added; otherwise an idle lane could lease the
  // task first.
  ASSERT_EQ(post("/v1/distributed/workers/" + node + "/pause", "", "x-garvik-pairing-code: E2E-CODE\r\n").status, 200);
  add_tasks(R"(["while_paused"])");
  // Several 100 ms passes go by; none may take the task.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(run.out().find("completed"), std::string::npos) << run.out();
  ASSERT_EQ(post("/v1/distributed/workers/" + node + "/resume", "", "x-garvik-pairing-code: E2E-CODE\r\n").status, 200);
  // The task that was held back is now done, so the pause delayed it and did not lose it.
  EXPECT_TRUE(await([&] { return run.out().find("panoid=while_paused") != std::string::npos; })) << run.err();

  const auto interrupted = std::chrono::steady_clock::now();
  // No task limit was given, so the signal is what ends this worker. It has to wake the lanes from
  // their waiting, as the bound of 2 s shows.
  run.signal(SIGINT);
  EXPECT_EQ(run.exit_code(), 0) << run.err();
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 2s);
}

// The controller refuses the first result it is sent. The lane that sent it ends and a new one
// takes its place under number 2, although only one lane is wanted at a time. The refused attempt
// does not use up the limit of one task, or the worker would end before the task is done.
TEST_F(GarvikWorker, AFailedLaneRestartsUnderTheNextNumber) {
  start_controller({{"E2E_FAIL_FIRST_RESULT", "1"}});
  add_tasks(R"(["refused_once"])");
  Program& run = worker(run_args({"--workers", "1", "--max-tasks", "1"}));
  EXPECT_EQ(run.exit_code(), 0) << run.err();
  EXPECT_NE(run.err().find("worker lane failed: server returned 500 Internal Server Error: "
                           "{\"error\":\"refused_for_test\"}; restarting that lane (worker stays connected)\n"),
            std::string::npos)
      << run.err();
  EXPECT_NE(run.out().find("completed mock lane=2 task=t_e2e_1 type=image-download panoid=refused_once\n"),
            std::string::npos)
      << run.out();
}

TEST_F(GarvikWorker, LeasesOnlyWhileTheProxyReachesTheInternet) {
  start_controller();
  add_tasks(R"(["via_proxy"])");
  // A port that was free a moment ago and has no listener, so a connection to it as the proxy
  // fails.
  const std::string closed = std::to_string(free_port());
  // Both workers check the same live address, the controller's own /health. What differs between
  // them is the proxy alone.
  const std::map<std::string, std::string> check = {{"GARVIK_CONNECTIVITY_CHECK_URL", server() + "/health"}};
  Program& offline = worker(run_args({"--workers", "1", "--proxy-port", closed}), check);
  EXPECT_TRUE(await([&] {
    return offline.err().find("download proxy http://127.0.0.1:" + closed +
                              " has no internet - pausing task leasing (worker keeps the connection)\n") !=
           std::string::npos;
  })) << offline.err();
  // The worker names the address it checks, and the controller lists why it takes no task.
  EXPECT_NE(offline.out().find("connectivity check of download proxy http://127.0.0.1:" + closed + ": " + server() +
                               "/health (GARVIK_CONNECTIVITY_CHECK_URL)\n"),
            std::string::npos)
      << offline.out();
  const std::string offline_node = node_id(offline.out());
  // Tells three answers apart: the reason as text, an empty text for a worker that gives none, and
  // a marker for one that is not listed. Without the marker, a missing worker would look like one
  // that is leasing.
  auto reason_of = [&](const std::string& node) {
    const auto list = nlohmann::json::parse(roundtrip(port_, get_request("/v1/distributed/workers")).body);
    for (const auto& listed : list["workers"]) {
      if (listed["nodeId"] != node) continue;
      return listed["idleReason"].is_string() ? listed["idleReason"].get<std::string>() : std::string();
    }
    return std::string("<not listed>");
  };
  std::string reason;
  // The worker reports its reason to the controller some time after it prints it, so the list is
  // asked again until the reason appears.
  EXPECT_TRUE(await([&] { return (reason = reason_of(offline_node)).find("has no internet") != std::string::npos; }))
      << reason;
  // Found at position 0 means that the reason starts with this text. What follows is the error of
  // the connection itself.
  EXPECT_EQ(reason.find("download proxy http://127.0.0.1:" + closed + " has no internet: the connectivity check " +
                        server() + "/health (GARVIK_CONNECTIVITY_CHECK_URL) failed through it: "),
            0u)
      << reason;
  // Several 100 ms passes go by; none may lease while the proxy is down.
  std::this_thread::sleep_for(1s);
  offline.signal(SIGINT);
  EXPECT_EQ(offline.exit_code(), 0) << offline.err();
  // Looked at after the worker has ended, so its output is complete and a task finished during the
  // shutdown would be seen too.
  EXPECT_EQ(offline.out().find("completed"), std::string::npos) << offline.out();

  const std::uint16_t proxy_port = free_port();
  fs::create_directories(dir_ / "proxy");
  Program proxy(dir_ / "proxy", {"--port", std::to_string(proxy_port), "--exit-after", "60"}, {}, GARVIK_FAKE_PROXY);
  ASSERT_TRUE(await([&] { return proxy.out().find("listening") != std::string::npos; })) << proxy.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy_port);
  Program& online = worker(run_args({"--workers", "1", "--max-tasks", "1", "--proxy-port", std::to_string(proxy_port)}),
                           check);
  EXPECT_EQ(online.exit_code(), 0) << online.err();
  const std::string out = online.out();
  // Both lines are searched as one text, which fixes their order: the proxy has to pass its check
  // directly before leasing is announced.
  EXPECT_NE(out.find("proxy preflight passed: " + url + "\ndownload proxy " + url + " is reachable - leasing tasks\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("panoid=via_proxy\n"), std::string::npos) << out;
  EXPECT_EQ(reason_of(node_id(out)), "") << "a worker that leases gives no reason";
}

// The width and height of a baseline or progressive JPEG, read from its frame header.
std::pair<int, int> jpeg_size(const std::string& bytes) {
  // Starts behind the two-byte start marker and goes from segment to segment. The condition keeps
  // the farthest byte read, at + 8, inside the data.
  for (std::size_t at = 2; at + 9 < bytes.size();) {
    // A plain char may be signed, and 0xFF would then read as -1 and match nothing.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (byte(at) != 0xFF) return {0, 0};
    const unsigned marker = byte(at + 1);
    // Behind the marker come two bytes of length and one of precision, then the height and after
    // it the width, each with the high byte first. Width bytes 08 00 give 8 * 256 + 0 = 2048.
    if (marker == 0xC0 || marker == 0xC2) return {byte(at + 7) * 256 + byte(at + 8), byte(at + 5) * 256 + byte(at + 6)};
    // The length counts its own two bytes but not the two of the marker. A segment of length 16 at
    // position 2 is thus followed by the next one at 2 + 2 + 16 = 20.
    at += 2 + byte(at + 2) * 256 + byte(at + 3);
  }
  return {0, 0};
}

TEST_F(GarvikWorker, RealTasksDownloadThroughTheProxyAndUploadBackToTheJobFolder) {
  start_controller();
  auto streetview = testing::FakeStreetView::start();
  auto proxy = testing::FakeProxy::start();
  const fs::path out = dir_ / "job-out";
  const fs::path cache = dir_ / "cache";
  const std::string job_id = create_job(R"({"options":{"outputDir":")" + out.string() +
                                        R"(","overwrite":false,"storageMode":"upload-back"},"panoids":["real_a",)"
                                        R"("real_b"],"payload":{"provider":"google","image":{"saveDepthMaps":true}}})");
  const std::string proxy_port = proxy->url().substr(proxy->url().rfind(':') + 1);
  // XDG_CACHE_HOME moves the worker's task folders into the test folder, where their removal and
  // permissions are checked at the end.
  Program& run = worker(run_args({"--workers", "2", "--max-tasks", "2", "--real", "--proxy-port", proxy_port}),
                        {{"GARVIK_PHOTO_META_URL_TEMPLATE", streetview->metadata_url_template()},
                         {"GARVIK_TILE_URL_TEMPLATE", streetview->tile_url_template()},
                         {"GARVIK_CONNECTIVITY_CHECK_URL", streetview->url() + "/fake/stats"},
                         {"XDG_CACHE_HOME", cache.string()}});
  EXPECT_EQ(run.exit_code(), 0) << run.err();
  const std::string text = run.out();
  EXPECT_NE(text.find("proxy preflight passed: " + proxy->url() + "\n"), std::string::npos) << text;
  EXPECT_EQ(count(text, "completed real lane="), 2u) << text << run.err();
  EXPECT_EQ(run.err(), "");
  // Every download went through the proxy: metadata and tiles of both panoramas, and the connectivity checks.
  EXPECT_GE(proxy->forwarded(), streetview->requests());

  // The images and the manifest are written by the controller, so its job has to read as completed
  // before the folder is looked at.
  await_job(job_id, {"completed"});
  std::vector<fs::path> images;
  std::size_t sidecars = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".depthmap.json")) ++sidecars;
    if (name.ends_with(".jpg")) images.push_back(entry.path());
  }
  ASSERT_EQ(images.size(), 2u);
  for (const auto& image : images) EXPECT_EQ(jpeg_size(read_all(image)), std::make_pair(2048, 1024)) << image;
  EXPECT_EQ(sidecars, 2u);
  const std::string manifest = read_all(out / "download_manifest.csv");
  // The header and one row for each of the two panoramas.
  EXPECT_EQ(count(manifest, "\n"), 3u) << manifest;
  EXPECT_NE(manifest.find("real_a"), std::string::npos);
  EXPECT_NE(manifest.find("real_b"), std::string::npos);

  // The task folders lived in a folder of this user's only, and are gone.
  const fs::path root = cache / "garvik-worker-upload-back";
  struct stat info {};
  // lstat does not follow links, so a link in this place would be seen as a link and fail the
  // folder check below.
  ASSERT_EQ(::lstat(root.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask leaves the permission bits alone: full access for the owner, none for group and
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(root));
}

// Four panoramas of one job whose template names them all alike: real workers upload all four, the first image
// recorded keeps the file, and the others' rows fail naming it, with overwrite off and on.
TEST_F(GarvikWorker, TasksThatNameOneFileLeaveOneImageAndOneSuccessRow) {
  start_controller();
  auto streetview = testing::FakeStreetView::start();
  auto proxy = testing::FakeProxy::start();
  const std::string proxy_port = proxy->url().substr(proxy->url().rfind(':') + 1);
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "keep");
    // Each round has a folder of its own. In a shared one, the second job would find the name
    // already held by the first job's panorama.
    const fs::path out = dir_ / (overwrite ? "over" : "keep");
    const std::string job_id = create_job(
        R"({"options":{"outputDir":")" + out.string() + R"(","overwrite":)" + (overwrite ? "true" : "false") +
        R"(,"storageMode":"upload-back"},"panoids":["same_a","same_b","same_c","same_d"],)"
        R"("payload":{"provider":"google","namingTemplate":"same.jpg"}})");
    Program& run = worker(run_args({"--workers", "2", "--max-tasks", "4", "--real", "--proxy-port", proxy_port}),
                          {{"GARVIK_PHOTO_META_URL_TEMPLATE", streetview->metadata_url_template()},
                           {"GARVIK_TILE_URL_TEMPLATE", streetview->tile_url_template()},
                           {"GARVIK_CONNECTIVITY_CHECK_URL", streetview->url() + "/fake/stats"},
                           {"XDG_CACHE_HOME", (dir_ / "cache").string()}});
    EXPECT_EQ(run.exit_code(), 0) << run.err();
    await_job(job_id, {"completed_with_errors"});
    const std::string manifest = read_all(out / "download_manifest.csv");
    EXPECT_EQ(count(manifest, ",success,"), 1u) << manifest;
    // Which of the four comes first depends on timing, so the text stops at "same_", the part the
    // ids share. The other three rows must each name the holder.
    EXPECT_EQ(count(manifest, "same.jpg already holds panorama same_"), 3u) << manifest;
    // Between commas the name is a column of its own, and only the row that owns the image may
    // carry it there.
    EXPECT_EQ(count(manifest, ",same.jpg,"), 1u) << manifest;
    EXPECT_EQ(jpeg_size(read_all(out / "same.jpg")), std::make_pair(2048, 1024));
  }
}

// Uploads the controller refuses for good, for a name over its length and for a sub-folder that is a file in the
// job's folder: the worker's task fails at its first attempt with the controller's text, the manifest gets the
// panorama's one failed row, and the job ends long before a lease could run out.
TEST_F(GarvikWorker, AnUploadRefusedForGoodFailsItsTaskAtOnceAndTheJobEnds) {
  start_controller();
  auto streetview = testing::FakeStreetView::start();
  auto proxy = testing::FakeProxy::start();
  const std::string proxy_port = proxy->url().substr(proxy->url().rfind(':') + 1);
  // The id has 5 + 115 = 120 characters, short enough for a single folder name. Nine folders of
  // 121 bytes with their slash and "x.jpg" make 1089 + 5 = 1094 bytes, over the limit of 1024;
  // eight would give 973 and pass.
  const std::string long_id = "long_" + std::string(115, 'L');
  std::string deep;
  for (int i = 0; i < 9; ++i) deep += "{panoid}/";
  const struct {
    std::string panoid, name_template, refusal;
    bool file_in_the_way;
  } cases[] = {
      {long_id, deep + "x.jpg", "artifact name is longer than 1024 bytes", false},
      {"blocked_a", "sub/{panoid}.jpg", "/sub is not a plain folder", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    const fs::path out = dir_ / ("out-" + c.panoid.substr(0, 6));
    fs::create_directories(out);
    // A plain file sits where the template "sub/{panoid}.jpg" needs a folder. It is the user's and
    // must still have its text at the end.
    if (c.file_in_the_way) write_all(out / "sub", "a user's file");
    const auto started = std::chrono::steady_clock::now();
    const std::string job_id = create_job(R"({"options":{"outputDir":")" + out.string() +
                                          R"(","storageMode":"upload-back"},"panoids":[")" + c.panoid +
                                          R"("],"payload":{"provider":"google","namingTemplate":")" + c.name_template +
                                          R"("}})");
    Program& run = worker(run_args({"--max-tasks", "1", "--real", "--proxy-port", proxy_port}),
                          {{"GARVIK_PHOTO_META_URL_TEMPLATE", streetview->metadata_url_template()},
                           {"GARVIK_TILE_URL_TEMPLATE", streetview->tile_url_template()},
                           {"GARVIK_CONNECTIVITY_CHECK_URL", streetview->url() + "/fake/stats"},
                           {"XDG_CACHE_HOME", (dir_ / "cache").string()}});
    EXPECT_EQ(run.exit_code(), 0) << run.err();
    // A task that ended as failed is still reported back and counted, so the limit of one task is
    // reached and the worker ends by itself.
    EXPECT_EQ(count(run.out(), "completed real lane="), 1u) << run.out() << run.err();
    EXPECT_NE(run.err().find("the controller refused"), std::string::npos) << run.err();
    EXPECT_EQ(run.err().find("could not be finalized"), std::string::npos) << run.err();
    ASSERT_TRUE(await_job(job_id, {"failed"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    const Reply job = roundtrip(port_, get_request("/v1/distributed/jobs/" + job_id));
    // One attempt and the status "failed" together show that the controller did not give the task
    // out again. The refusal's own words follow and are checked separately.
    EXPECT_NE(job.body.find(R"("attempts":1,"status":"failed","error":"the controller refused )"), std::string::npos)
        << job.body;
    EXPECT_NE(job.body.find(c.refusal), std::string::npos) << job.body;
    const std::string manifest = read_all(out / "download_manifest.csv");
    // The header and the single failed row; a second attempt must not add another.
    EXPECT_EQ(count(manifest, "\n"), 2u) << manifest;
    EXPECT_EQ(count(manifest, ",failed,"), 1u) << manifest;
    EXPECT_NE(manifest.find(c.refusal), std::string::npos) << manifest;
    if (c.file_in_the_way) {
      EXPECT_EQ(read_all(out / "sub"), "a user's file");
    }
  }
}

// A folder a local download wrote first: the controller's upload-back reads the same claims, so a panorama of a
// later distributed job never takes the local panorama's file, overwrite or not, and is told whose it is.
TEST_F(GarvikWorker, UploadsBackNeverTakeAFileALocalDownloadHolds) {
  start_controller();
  auto streetview = testing::FakeStreetView::start();
  auto proxy = testing::FakeProxy::start();
  const std::string proxy_port = proxy->url().substr(proxy->url().rfind(':') + 1);
  // The local download and the workers share these settings. The cache and home folders lie in the
  // test folder, so what the programs keep for a user does not end up with the real one.
  const std::map<std::string, std::string> endpoints = {
      {"GARVIK_PHOTO_META_URL_TEMPLATE", streetview->metadata_url_template()},
      {"GARVIK_TILE_URL_TEMPLATE", streetview->tile_url_template()},
      {"GARVIK_CONNECTIVITY_CHECK_URL", streetview->url() + "/fake/stats"},
      {"XDG_CACHE_HOME", (dir_ / "cache").string()},
      {"HOME", dir_.string()}};
  const fs::path out = dir_ / "mixed";
  // The local image is 1024 x 512, the workers' 2048 x 1024: the file tells whose it is.
  fs::create_directories(dir_ / "local");
  // This program is waited for before any job is created, so its claim on same.jpg is the earlier
  // one.
  Program local(dir_ / "local",
                {"download", "--inline", "LocalPanoAAA", "-o", out.string(), "--naming-template", "same.jpg",
                 "--resize", "1024x512"},
                endpoints, GARVIK_TUI_PROGRAM);
  ASSERT_EQ(local.exit_code(), 0) << local.err();
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "keep");
    const std::string job_id = create_job(
        R"({"options":{"outputDir":")" + out.string() + R"(","overwrite":)" + (overwrite ? "true" : "false") +
        R"(,"storageMode":"upload-back"},"panoids":["same_b"],)"
        R"("payload":{"provider":"google","namingTemplate":"same.jpg"}})");
    Program& run = worker(run_args({"--workers", "1", "--max-tasks", "1", "--real", "--proxy-port", proxy_port}),
                          endpoints);
    EXPECT_EQ(run.exit_code(), 0) << run.err();
    // Either state is accepted, as the job's only panorama fails. What matters is what the
    // manifest and the file show afterwards.
    await_job(job_id, {"completed_with_errors", "failed"});
    const std::string manifest = read_all(out / "download_manifest.csv");
    EXPECT_EQ(count(manifest, "LocalPanoAAA,success,"), 1u) << manifest;
    const std::string refusal = "same.jpg already holds panorama LocalPanoAAA of an earlier run into this folder";
    // One row a panorama however often it runs: the second job's row of same_b takes the first one's place.
    EXPECT_EQ(count(manifest, refusal), 1u) << manifest;
    // The size is still that of the local image, so the refused upload did not replace it, not
    // even with overwrite on.
    EXPECT_EQ(jpeg_size(read_all(out / "same.jpg")), std::make_pair(1024, 512));
  }

  // Once the local image is deleted by hand, a distributed job takes the name over, and the local panorama's row
  // leaves the manifest with its file. A local download started the moment that job reads as ended finds the folder
  // free, and the name held by the distributed panorama.
  fs::remove(out / "same.jpg");
  const std::string job_id = create_job(
      R"({"options":{"outputDir":")" + out.string() + R"(","storageMode":"upload-back"},"panoids":["same_c"],)"
      R"("payload":{"provider":"google","namingTemplate":"same.jpg"}})");
  Program& run = worker(run_args({"--workers", "1", "--max-tasks", "1", "--real", "--proxy-port", proxy_port}),
                        endpoints);
  EXPECT_EQ(run.exit_code(), 0) << run.err();
  ASSERT_TRUE(await_job(job_id, {"completed"}));
  const std::string manifest = read_all(out / "download_manifest.csv");
  EXPECT_EQ(count(manifest, ",success,"), 1u) << manifest;
  EXPECT_EQ(count(manifest, "same_c,success,"), 1u) << manifest;
  EXPECT_EQ(count(manifest, "LocalPanoAAA,"), 0u) << manifest;
  // Repeats the first local command exactly, but the name now belongs to same_c, so the two sides
  // have changed places.
  Program again(dir_ / "local",
                {"download", "--inline", "LocalPanoAAA", "-o", out.string(), "--naming-template", "same.jpg",
                 "--resize", "1024x512"},
                endpoints, GARVIK_TUI_PROGRAM);
  EXPECT_NE(again.exit_code(), 0);
  EXPECT_NE(again.err().find("same.jpg already holds panorama same_c of an earlier run into this folder"),
            std::string::npos)
      << again.err();
  const std::string after = read_all(out / "download_manifest.csv");
  EXPECT_EQ(count(after, ",success,"), 1u) << after;
  EXPECT_EQ(count(after, "same_c,success,"), 1u) << after;
  // The local panorama gets its row back, now as failed, beside the success row of same_c. The
  // image keeps the larger size of the distributed download.
  EXPECT_EQ(count(after, "LocalPanoAAA,failed,"), 1u) << after;
  EXPECT_EQ(jpeg_size(read_all(out / "same.jpg")), std::make_pair(2048, 1024));
}

// The peak resident memory of a running process in KiB (VmHWM), or 0 once it is gone.
std::size_t peak_kib(pid_t pid) {
  // The line reads like "VmHWM:   123456 kB". The 6 skips the label, and stoul passes over the
  // blanks and stops at the unit, which gives 123456. A process that has ended has no such line.
  const std::string status = read_all("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

// A broken or hostile controller may answer each of 16 lanes' leases with 1 GiB: the worker reads no more than a
// reply can need, keeps well under 512 MiB and goes on leasing.
TEST_F(GarvikWorker, EndlessControllerRepliesStayOutOfMemory) {
  testing::HostileController::Options options;
  options.lease = testing::HostileController::Behaviour::huge;
  options.lifetime = 60s;
  auto controller = testing::HostileController::start(options);
  ASSERT_TRUE(controller);
  Program& run = worker({"run", "--server", controller->url(), "--pairing-code", "X", "--workers", "16",
                         "--interval-ms", "100"});
  // 512 * 1024 = 524288 KiB, in the unit that peak_kib() returns.
  constexpr std::size_t limit_kib = 512 * 1024;
  std::size_t peak = 0;
  // Every lane turned away three such replies; a worker that reads them whole is stopped as it passes the limit.
  EXPECT_TRUE(await([&] {
    peak = std::max(peak, peak_kib(run.pid()));
    // 48 requests are three for each of the 16 lanes. The second condition ends the wait as soon
    // as the limit is passed, before the worker can take up much more of the machine's memory.
    return controller->requests("/l") >= 48 || peak > limit_kib;
  }, 30s)) << run.err();
  // Read once more, as the last replies may have raised the peak since the previous look. It has
  // to happen before the signal, because an ended process gives 0.
  peak = std::max(peak, peak_kib(run.pid()));
  EXPECT_LT(peak, limit_kib);
  // At least one reply per lane was dropped before its end, so the memory stayed low because
  // reading stopped and not because little was sent.
  EXPECT_GE(controller->abandoned_replies(), 16u);
  run.signal(SIGINT);
  EXPECT_EQ(run.exit_code(), 0) << run.err();
  // The last lane reports a retry, so an oversized reply does not end a lane. The output is cut to
  // 2000 characters in a failure message, since 16 lanes write a lot.
  EXPECT_NE(run.err().find("worker lane 16 lease retry: failed to pull worker task lease\n"), std::string::npos)
      << run.err().substr(0, 2000);
}

// A lease answered one byte a second lets go of its lane at the worker's stall time-out (15 s), not after the 36 s
// the reply would take.
TEST_F(GarvikWorker, ADrippingControllerReleasesTheLane) {
  testing::HostileController::Options options;
  options.lease = testing::HostileController::Behaviour::drip;
  options.lifetime = 60s;
  auto controller = testing::HostileController::start(options);
  ASSERT_TRUE(controller);
  Program& run = worker({"run", "--server", controller->url(), "--pairing-code", "X", "--workers", "1"});
  ASSERT_TRUE(await([&] { return controller->requests("/l") >= 1; }));
  // The clock starts once the first lease request has arrived, so the program's start is not
  // counted.
  const auto dripping = std::chrono::steady_clock::now();
  // The worker has a single lane, so a second request can come only after the first reply was
  // given up.
  EXPECT_TRUE(await([&] { return controller->requests("/l") >= 2; }, 30s)) << run.err();
  // 25 s lies between the stall time-out of 15 s and the 36 s of the full reply. The wait above
  // goes on to 30 s, so a late release is still seen and then fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - dripping, 25s);
  EXPECT_NE(run.err().find("worker lane 1 lease retry: failed to pull worker task lease\n"), std::string::npos)
      << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.exit_code(), 0) << run.err();
}

// Task folders that attempts of a killed worker left in --temp-dir go when a worker starts; folders of a live
// attempt (locked) and everything that is not a task folder stay.
TEST_F(GarvikWorker, AStartingWorkerRemovesOnlyTheTaskFoldersOfDeadAttempts) {
  auto controller = testing::HostileController::start({});
  ASSERT_TRUE(controller);
  const fs::path temp = dir_ / "temp";
  for (const char* folder : {"t_dead_1", "t_dead_2", "t_live"}) {
    // This marker file is what makes a folder a task folder. The folder "mine" below has none and
    // must stay.
    write_all(temp / folder / ".garvik-worker-task", "");
    write_all(temp / folder / "pano.jpg", "image");
  }
  write_all(temp / "mine" / "notes.txt", "the user's own");
  write_all(temp / "loose.jpg", "image");
  // The test holds the lock in place of a running worker. The descriptor is closed on exec, so the
  // worker started below does not inherit it and share the lock. It has to stay open until that
  // worker has ended, because closing it releases the lock.
  const int held = ::open((temp / "t_live" / ".garvik-worker-task").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  // The proxy port is closed, so no task is leased: only the start is looked at.
  Program& run = worker({"run", "--server", controller->url(), "--pairing-code", "X", "--workers", "1", "--real",
                         "--proxy-port", "1", "--temp-dir", temp.string()},
                        {{"GARVIK_CONNECTIVITY_CHECK_URL", controller->url() + "/generate_204"}});
  EXPECT_TRUE(await([&] { return run.out().find("removed 2 upload-back task folder(s)") != std::string::npos; }))
      << run.out() << run.err();
  // The exact number matters: the locked folder and the two things of the user's must not be
  // counted.
  EXPECT_NE(run.out().find("removed 2 upload-back task folder(s) left by stopped attempts from " + temp.string() + "\n"),
            std::string::npos)
      << run.out();
  run.signal(SIGINT);
  EXPECT_EQ(run.exit_code(), 0) << run.err();
  ::close(held);
  EXPECT_FALSE(fs::exists(temp / "t_dead_1"));
  EXPECT_FALSE(fs::exists(temp / "t_dead_2"));
  // The files inside are looked for and not just the folders, so a folder that was kept but
  // emptied would fail as well.
  for (const char* kept : {"t_live/pano.jpg", "mine/notes.txt", "loose.jpg"}) EXPECT_TRUE(fs::exists(temp / kept)) << kept;
}

}  // namespace
}  // namespace garvik::e2e
