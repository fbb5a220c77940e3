/*
 * Checks how a leased task becomes a download job and how its outcome reaches the controller. The
 * first tests call the pure helpers with tables of inputs and expected strings. The RealTaskRun
 * tests run whole tasks between two local fakes: a street view service that feeds the engine, and
 * a controller that records each request before answering it. They then compare the recorded
 * requests, the printed errors and what is left on disk. Both fakes and the scratch folder belong
 * to a single test, so request counts start from zero each time.
 */
#include "worker/real_task.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "core/streetview_provider.h"
#include "platform/fs/file.h"
#include "platform/http/server.h"
#include "platform/http/url.h"
#include "tests/support/fake_streetview.h"
#include "worker/lan_client.h"
#include "worker/task_folder.h"

namespace garvik::worker {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Parses the payload through the real protocol reader, so a test depends on the same field names
// and defaults as a worker. The id is put in after parsing, which lets tests use ids such as "a/b"
// or one holding a NUL without escaping them for JSON. A payload that does not parse fails the
// test and yields an empty task.
protocol::WorkerTask task_from(std::string_view payload, std::string task_id = "t_1") {
  auto task = protocol::read_reply<protocol::WorkerTask>(
      R"({"taskId":"x","jobId":"j","type":"image-download","payload":)" + std::string(payload) + "}");
  EXPECT_TRUE(task) << payload << ": " << task.error().chain();
  if (!task) return {};
  task->task_id = std::move(task_id);
  return *task;
}

// The output mode decides which folder wins. "upload-back" ignores outputDir and appends the task
// id to the temp folder, so "  /data/cache \t" gives "/data/cache/t_1". Other modes use the
// trimmed outputDir as it stands, then the temp folder without the id. The mode is matched by
// exact case: "Upload-Back" ends in plain "/tmp/w". The user's cache folder is a fallback for
// upload-back alone, so the last row fails although a cache is set.
TEST(PrepareTaskJob, ChoosesTheTaskFolder) {
  const platform::process::FixedEnvironment cache{{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}};
  const platform::process::FixedEnvironment no_home;
  const std::string missing = "real worker tasks require --output or payload.outputDir";
  const struct {
    const char* payload;
    const char* temp_dir;
    const platform::process::Environment* environment;
    std::string folder_or_error;
  } cases[] = {
      {R"({"panoid":"p","outputMode":"upload-back","outputDir":"/ignored"})", "  /data/cache \t", &cache,
       "/data/cache/t_1"},
      {R"({"panoid":"p","outputMode":"upload-back"})", "", &cache, "/c/garvik-worker-upload-back/t_1"},
      {R"({"panoid":"p","outputMode":"upload-back"})", " ", &no_home, missing},
      {R"({"panoid":"p","outputDir":" /out "})", "/tmp/w", &cache, "/out"},
      {R"({"panoid":"p","outputMode":"Upload-Back","outputDir":"  "})", " /tmp/w ", &cache, "/tmp/w"},
      {R"({"panoid":"p","outputDir":""})", "", &cache, missing},
  };
  for (const auto& c : cases) {
    auto job = prepare_task_job(task_from(c.payload), c.temp_dir, std::nullopt, *c.environment);
    // One column holds either the folder or the error text, so a job that wrongly succeeds or
    // fails shows up as a string mismatch.
    EXPECT_EQ(job ? job->output_dir : job.error().message(), c.folder_or_error) << c.payload;
  }
}

TEST(PrepareTaskJob, RefusesTaskIdsThatCannotNameAFolder) {
  // The NUL id needs its explicit length of 3: built from the bare literal it would stop at "a",
  // which is a valid id. The 201-byte id is one past max_task_id_bytes.
  const std::string bad[] = {"", ".", "..", "a/b", std::string("a\0b", 3), std::string(201, 'x')};
  for (const auto& id : bad) {
    auto job = prepare_task_job(task_from(R"({"panoid":"p","outputMode":"upload-back"})", id), "/tmp/w", std::nullopt);
    ASSERT_FALSE(job) << id;
    EXPECT_EQ(job.error().message(), "invalid task id");
  }
  // 200 bytes is still within the limit, and "..." is an ordinary folder name, unlike "." and
  // "..".
  for (const std::string& id : {std::string(200, 'x'), std::string("t_ab12_0"), std::string("...")}) {
    EXPECT_TRUE(prepare_task_job(task_from(R"({"panoid":"p"})", id), "/tmp/w", std::nullopt)) << id;
  }
}

// A missing size and an emptied one differ: leaving width out gives 2048, while null or 0 means no
// resizing on that side. The two sides are independent, so a width of 640 keeps the default height
// of 1024. Mapillary gets no default size. Zoom is clamped to 1..5 and quality to 50..100, so 0
// becomes 1 and 200 becomes 100. A blank template falls back to the default, but a usable one
// keeps its leading space.
TEST(PrepareTaskJob, FillsTheJobFromTheImageSettingsWithDefaultsAndLimits) {
  using Size = std::optional<std::uint32_t>;
  const std::string standard(core::default_naming_template);
  const struct {
    const char* payload;
    std::uint8_t zoom;
    Size width, height;
    std::uint8_t quality;
    std::string naming;
  } cases[] = {
      {R"({"panoid":"p"})", 3, 2048, 1024, 95, standard},
      {R"({"panoid":"p","image":{"width":null,"height":0}})", 3, std::nullopt, std::nullopt, 95, standard},
      {R"({"panoid":"p","image":{"width":640}})", 3, 640, 1024, 95, standard},
      {R"({"panoid":"p","provider":"mapillary","image":{}})", 3, std::nullopt, std::nullopt, 95, standard},
      {R"({"panoid":"p","image":{"zoom":0,"jpegQuality":10}})", 1, 2048, 1024, 50, standard},
      {R"({"panoid":"p","image":{"zoom":9,"jpegQuality":200}})", 5, 2048, 1024, 100, standard},
      {R"({"panoid":"p","namingTemplate":"   "})", 3, 2048, 1024, 95, standard},
      {R"({"panoid":"p","namingTemplate":" {panoid}.jpg"})", 3, 2048, 1024, 95, " {panoid}.jpg"},
  };
  for (const auto& c : cases) {
    auto job = prepare_task_job(task_from(c.payload), "/w", std::nullopt);
    ASSERT_TRUE(job) << c.payload;
    EXPECT_EQ(job->zoom, c.zoom) << c.payload;
    EXPECT_EQ(job->resize_width, c.width) << c.payload;
    EXPECT_EQ(job->resize_height, c.height) << c.payload;
    EXPECT_EQ(job->jpeg_quality, c.quality) << c.payload;
    EXPECT_EQ(job->naming_template, c.naming) << c.payload;
  }

  // The retry and timeout values 1, 2 and 3 are all different, so two fields swapped on the way
  // into the job would be noticed.
  auto job = prepare_task_job(task_from(R"({"panoid":"pano_9","image":{"overwrite":true,"saveDepthMaps":true,)"
                                        R"("metadataRetries":1,"tileRetries":2,"timeoutSecs":3,"sourceSizeMode":"auto"}})"),
                              "/w", std::string("http://127.0.0.1:7890"));
  ASSERT_TRUE(job);
  // The panorama goes in as an inline id with no input files and one fixed worker, which keeps the
  // job to exactly this panorama.
  EXPECT_EQ(job->inline_panoids, "pano_9");
  EXPECT_TRUE(job->input_paths.empty());
  EXPECT_EQ(job->workers, 1u);
  EXPECT_FALSE(job->auto_workers);
  EXPECT_TRUE(job->overwrite);
  EXPECT_TRUE(job->save_depth_maps);
  EXPECT_EQ(job->source_size_mode, "auto");
  EXPECT_EQ(std::tuple(job->metadata_retries, job->tile_retries, job->request_timeout_secs), std::tuple(1u, 2u, 3u));
  EXPECT_EQ(job->proxy_url, std::optional<std::string>("http://127.0.0.1:7890"));

  // With an empty image object the job must carry its own defaults: 6 metadata retries, 4 tile
  // retries and a 20 second timeout.
  auto plain = prepare_task_job(task_from(R"({"panoid":"p","image":{}})"), "/w", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->source_size_mode, "manual");
  EXPECT_EQ(std::tuple(plain->metadata_retries, plain->tile_retries, plain->request_timeout_secs), std::tuple(6u, 4u, 20u));
  EXPECT_FALSE(plain->overwrite);
  EXPECT_FALSE(plain->save_depth_maps);
}

TEST(RealTaskPaths, ArtifactNamesSidecarsAndResultPaths) {
  // A slash becomes %2F, so a name with a subfolder stays one segment of the upload URL. Text
  // outside ASCII is encoded byte by byte: the two UTF-8 bytes of an accented e give %C3%A9. The
  // tilde is encoded too, although URLs allow it bare.
  const std::pair<std::string, std::string> names[] = {
      {"a b/c,d.jpg", "a%20b%2Fc%2Cd.jpg"},
      {"\xC3\xA9.jpg", "%C3%A9.jpg"},
      {"AZaz09-._~%", "AZaz09-._%7E%25"},
  };
  for (const auto& [name, encoded] : names) EXPECT_EQ(encode_artifact_name(name), encoded) << name;

  // The image extension goes first, then the ".depthmap" ending, however often it repeats, and
  // ".depthmap.json" is added: "x.depthmap.depthmap.png" shrinks to "x" and becomes
  // "x.depthmap.json". Backslashes turn into slashes. A stem that is empty or not valid UTF-8 is
  // replaced by "panorama", while its folder is kept.
  const std::pair<std::string, std::string> sidecars[] = {
      {"a/x_z3.depthmap.png", "a/x_z3.depthmap.json"},
      {"x.depthmap.depthmap.png", "x.depthmap.json"},
      {"x.png", "x.depthmap.json"},
      {"a/.hidden", "a/.hidden.depthmap.json"},  // a leading dot alone starts no extension
      {"", "panorama.depthmap.json"},
      {"a\\b.png", "a/b.depthmap.json"},
      {"a/\xFF.png", "a/panorama.depthmap.json"},
  };
  for (const auto& [depth, sidecar] : sidecars) EXPECT_EQ(depth_map_sidecar_path(depth), sidecar) << depth;

  // The placeholder is matched by exact case, and a path without it is returned unchanged.
  // Encoding the id keeps "../../X" from climbing to another path, and keeps "?" and "#" from
  // cutting the rest off as a query or fragment.
  const std::tuple<std::string, std::string, std::string> results[] = {
      {"/v1/w/n/tasks/{taskId}/result", "t_1", "/v1/w/n/tasks/t_1/result"},
      {"/r/{taskId}/{taskId}", "t", "/r/t/t"},
      {"/r/result", "t_1", "/r/result"},
      {"/r/{taskid}", "t_1", "/r/{taskid}"},
      {"/v1/distributed/workers/n/tasks/{taskId}/result", "../../X", "/v1/distributed/workers/n/tasks/%2E%2E%2F%2E%2E%2FX/result"},
      {"/r/{taskId}", "a?b#c d", "/r/a%3Fb%23c%20d"},
  };
  for (const auto& [path, id, filled] : results) EXPECT_EQ(fill_result_endpoint(path, id), filled) << path;
}

// A controller that stores uploads under /stored/<name>, takes every result, and refuses the upload it is told to
// with the answer it is given.
class FakeController {
 public:
  // Holds copies of the request's strings, so a test can read them after the request has been
  // answered.
  struct Seen {
    std::string method, target, body, token;
  };

  // `refuse_upload` counts from 1, and 0 refuses nothing, because the handler raises the count
  // before comparing. The handler captures `this`, so the object must stay where it was built; its
  // mutex member already rules out copying and moving.
  explicit FakeController(int refuse_upload = 0, std::uint16_t refusal_status = 500,
                          std::string refusal = R"({"error":"disk full"})")
      : refuse_upload_(refuse_upload) {
    // The refusal is captured by value because the constructor's parameters are gone by the time
    // requests arrive. The lock is needed because the server may call this while the test reads
    // `seen_`.
    auto started = platform::http::Server::start({}, [this, refusal_status, refusal](const platform::http::ServerRequest& request) {
      std::lock_guard lock(mutex_);
      seen_.push_back({request.method, request.target, request.body,
                       std::string(request.header(node_token_header).value_or(""))});
      platform::http::ServerResponse response;
      if (request.method == "PUT") {
        // A refused upload uses up its number as well. Stored paths carry that number and not the
        // file's name, so a test can read the upload order from them: with the third refused, the
        // result may name /stored/1 and /stored/2.
        if (++uploads_ == refuse_upload_) {
          response.status = refusal_status;
          response.body = refusal;
        } else {
          response.body = R"({"artifact":{"path":"/stored/)" + std::to_string(uploads_) + R"("}})";
        }
      } else {
        response.body = "{}";
      }
      return response;
    });
    EXPECT_TRUE(started);
    server_ = std::move(*started);
  }

  std::string url() const { return server_->url(); }
  // Returns a copy made under the lock, so a test can go through it while the server is still
  // running.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  int uploads_ = 0;
  int refuse_upload_;
  // Declared last, so it is destroyed first: the handler uses the mutex and the list, which must
  // outlive the server.
  std::unique_ptr<platform::http::Server> server_;
};

class RealTaskRun : public ::testing::Test {
 protected:
  // The process id and test name keep tests that run side by side out of each other's folder, and
  // the first removal clears what an earlier run with the same id left. The cache folder is set
  // after the fake's environment is copied in, since that assignment would overwrite it, and
  // before the engine is given the environment.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("garvik-real-task-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    environment_ = streetview_->environment();
    environment_.set("XDG_CACHE_HOME", (dir_ / "cache").string());
    engine_ = std::make_unique<core::Engine>(core::provider_list(core::streetview_provider()), environment_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds by hand what registration would have supplied. The short result path "/r/{taskId}"
  // differs in shape from the artifact path, which shows that results go where the registration
  // says. `output` is a plain pointer to the fixture's member, so a lane must not outlive its
  // test.
  LaneContext lane(const FakeController& controller, std::string temp_dir) {
    auto client = build_lan_http_client();
    EXPECT_TRUE(client);
    auto shared = std::make_shared<WorkerShared>(std::move(*client));
    shared->server = controller.url();
    shared->registration.node_id = "node_test";
    shared->registration.node_token = "token-1";
    shared->registration.endpoints.result = "/r/{taskId}";
    shared->temp_dir = std::move(temp_dir);
    shared->output = &output_;
    return LaneContext{1, shared};
  }

  // Passes the fixture's environment explicitly; the default argument would read the real process
  // environment, including the user's own cache folder.
  std::expected<bool, Error> run(const LaneContext& lane, const protocol::WorkerTask& task,
                                 const platform::sync::CancelFlag& cancel = {}) {
    return run_real_task(*engine_, lane, task, cancel, environment_);
  }

  static std::vector<std::string> targets(const std::vector<FakeController::Seen>& seen) {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.method + " " + s.target);
    return out;
  }

  // Counts entries at any depth, folders included, and gives 0 for a missing folder.
  static std::size_t files_in(const fs::path& folder) {
    std::size_t n = 0;
    if (fs::exists(folder)) {
      for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder)) ++n;
    }
    return n;
  }

  fs::path dir_;
  // Started by its initializer, so it is already running when SetUp asks for its environment.
  std::unique_ptr<testing::FakeStreetView> streetview_ = testing::FakeStreetView::start();
  platform::process::FixedEnvironment environment_;
  std::unique_ptr<core::Engine> engine_;
  std::ostringstream out_, err_;
  // Writes into the two streams above, which must therefore be declared before it. Tests that run
  // several cases clear `err_` between them.
  Output output_{out_, err_};
};

// Yields three uploads in a fixed order: image, depth map, sidecar. Tests pick the one to refuse
// by that position. The space in the template makes the encoding visible in the upload path.
constexpr std::string_view depth_task = R"({"panoid":"pano_d","outputMode":"upload-back","namingTemplate":"{panoid} x.jpg",)"
                                        R"("image":{"zoom":1,"saveDepthMaps":true}})";

TEST_F(RealTaskRun, UploadsImageDepthMapAndSidecarThenPostsTheResultAndCleansUp) {
  FakeController controller;
  const LaneContext context = lane(controller, (dir_ / "tmp").string());
  auto ran = run(context, task_from(depth_task, "t_ok"));
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_TRUE(*ran);

  const auto seen = controller.seen();
  ASSERT_EQ(seen.size(), 4u);
  // The files go up before the result because the result lists the paths the controller returned
  // for them.
  EXPECT_EQ(targets(seen), (std::vector<std::string>{
                               "PUT /v1/distributed/workers/node_test/tasks/t_ok/artifacts/pano_d%20x.jpg",
                               "PUT /v1/distributed/workers/node_test/tasks/t_ok/artifacts/pano_d%20x.depthmap.png",
                               "PUT /v1/distributed/workers/node_test/tasks/t_ok/artifacts/pano_d%20x.depthmap.json",
                               "POST /r/t_ok",
                           }));
  for (const auto& s : seen) EXPECT_EQ(s.token, "token-1") << s.target;
  // By now the folder is gone, yet the result still reports where the image was written on the
  // worker.
  const fs::path image = dir_ / "tmp" / "t_ok" / "pano_d x.jpg";
  EXPECT_EQ(seen[0].body.substr(0, 2), "\xFF\xD8");
  const Json result = Json::parse(seen[3].body);
  EXPECT_EQ(result["status"], "success");
  EXPECT_EQ(result["artifacts"], Json::array({"/stored/1", "/stored/2", "/stored/3"}));
  EXPECT_EQ(result["outputPath"], image.string());
  // Counts the image alone; the depth map and its sidecar are not added.
  EXPECT_EQ(result["bytesWritten"], seen[0].body.size());
  EXPECT_EQ(result["row"]["status"], "success");
  EXPECT_EQ(result["row"]["depthMapStatus"], "saved");
  EXPECT_EQ(result["metrics"]["success"], 1);
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "t_ok"));
  EXPECT_TRUE(fs::exists(dir_ / "tmp"));
  EXPECT_EQ(err_.str(), "");
}

// A retry finds nothing of an earlier attempt, whether that one failed to upload or died and left its files: what
// the task itself wrote is never reported as a file that was there before ("exists").
TEST_F(RealTaskRun, ARefusedUploadSendsNothingMoreAndTheRetryStartsFromAnEmptyFolder) {
  // The image is accepted and the depth map refused with a 500, so two requests arrive. Neither
  // the sidecar nor a result follows, and the run ends in an error instead of a failed row.
  FakeController refusing(2);
  const LaneContext first = lane(refusing, (dir_ / "tmp").string());
  auto ran = run(first, task_from(depth_task, "t_retry"));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), R"(server returned 500 Internal Server Error: {"error":"disk full"})");
  EXPECT_EQ(refusing.seen().size(), 2u);
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "t_retry"));

  // What a dead attempt leaves: its image (here one of an older worker, without a lock file).
  fs::create_directories(dir_ / "tmp" / "t_retry");
  // Uses the very name the task will render. If the claim did not empty the folder, the engine
  // would find an image already there and the old bytes could be uploaded.
  ASSERT_TRUE(platform::fs::write_file(dir_ / "tmp" / "t_retry" / "pano_d x.jpg", "\xFF\xD8 an old attempt's image"));

  FakeController accepting;
  auto retried = run(lane(accepting, (dir_ / "tmp").string()), task_from(depth_task, "t_retry"));
  ASSERT_TRUE(retried) << retried.error().chain();
  const auto seen = accepting.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(Json::parse(seen[3].body)["row"]["status"], "success");
  EXPECT_NE(seen[0].body, "\xFF\xD8 an old attempt's image");
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "t_retry"));
}

// An upload the controller refuses for good ends the task at once with the controller's words: a refused image
// makes the result a failed row naming no file, a refused depth map file leaves the image recorded. Any other
// refusal leaves the task unfinished, for the controller to hand out again.
TEST_F(RealTaskRun, AnUploadRefusedForGoodEndsTheTaskWithTheControllersText) {
  const std::string named = R"(artifact name must end in .jpg, .jpeg, .png, .webp, .json)";
  // The status alone does not decide whether a refusal is final: 409 with "artifact_path_conflict"
  // ends the task, 409 with "task_not_leased" does not. The refusal text uses the body's "message"
  // when it has one, otherwise the status line and the whole body, as the 413 row shows.
  const struct {
    int refused_upload;
    std::uint16_t status;
    std::string body;
    std::string row_status;  // empty: the task is not finished and nothing is posted
    std::string refusal;
  } cases[] = {
      {1, 400, R"({"error":"invalid_artifact_name","message":")" + named + R"("})", "failed",
       R"(the controller refused "pano_d x.jpg": )" + named},
      {1, 409, R"({"error":"artifact_path_conflict","message":"/out/a is not a plain folder"})", "failed",
       R"(the controller refused "pano_d x.jpg": /out/a is not a plain folder)"},
      {1, 413, R"({"error":"body_too_large","limitBytes":9})", "failed",
       R"(the controller refused "pano_d x.jpg": server returned 413 Payload Too Large: )"
       R"({"error":"body_too_large","limitBytes":9})"},
      {3, 400, R"({"error":"invalid_artifact_name","message":")" + named + R"("})", "success",
       R"(the controller refused "pano_d x.depthmap.json": )" + named},
      {1, 409, R"({"error":"task_not_leased"})", "", ""},
      {1, 401, R"({"error":"invalid_node_token"})", "", ""},
      {1, 408, "{}", "", ""},
      {1, 429, "{}", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    err_.str("");
    FakeController controller(c.refused_upload, c.status, c.body);
    auto ran = run(lane(controller, (dir_ / "tmp").string()), task_from(depth_task, "t_refused"));
    const auto seen = controller.seen();
    EXPECT_FALSE(fs::exists(dir_ / "tmp" / "t_refused"));
    if (c.row_status.empty()) {
      EXPECT_FALSE(ran);
      EXPECT_EQ(seen.size(), 1u);
      continue;
    }
    ASSERT_TRUE(ran) << ran.error().chain();
    EXPECT_TRUE(*ran);
    // The uploads up to and including the refused one, then the result: 2 requests when the image
    // is refused, 4 when the sidecar is.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.refused_upload) + 1);
    const Json result = Json::parse(seen.back().body);
    EXPECT_EQ(result["status"], c.row_status);
    EXPECT_EQ(result["row"]["status"], c.row_status);
    EXPECT_EQ(err_.str(), "real task t_refused " + c.refusal + "\n");
    if (c.row_status == "failed") {
      EXPECT_EQ(result["error"], c.refusal);
      EXPECT_EQ(result["row"]["error"], c.refusal);
      EXPECT_EQ(result["row"]["filename"], "");
      EXPECT_EQ(result["row"]["depthMapStatus"], "disabled");
      EXPECT_EQ(result["artifacts"], Json::array());
      EXPECT_EQ(result["metrics"]["failed"], 1);
    } else {
      EXPECT_EQ(result["row"]["filename"], "pano_d x.jpg");
      EXPECT_EQ(result["row"]["depthMapStatus"], "error");
      EXPECT_EQ(result["row"]["depthMapPath"], "");
      EXPECT_EQ(result["row"]["depthMapError"], c.refusal);
      // The depth map was stored before its sidecar was refused, so it stays in the artifacts
      // although the row reports an error and an empty depth map path.
      EXPECT_EQ(result["artifacts"], Json::array({"/stored/1", "/stored/2"}));
    }
  }
}

// Task folders are a worker's own by their lock: held ones belong to live attempts, unheld ones to dead attempts and
// go at the next start; anything without the lock file is never touched, and links are never followed.
TEST_F(RealTaskRun, TaskFoldersAreClaimedEmptyAndOnlyDeadAttemptsAreSwept) {
  const fs::path root = dir_ / "tmp";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(root / "users-own");
  fs::create_directories(elsewhere / "t_linked");
  // A genuine lock file in a folder outside the root. Following the link to it would make that
  // folder look like a dead attempt's and delete it.
  ASSERT_TRUE(platform::fs::write_file(elsewhere / "t_linked" / std::string(task_lock_name), ""));
  fs::create_directory_symlink(elsewhere / "t_linked", root / "t_link");
  ASSERT_TRUE(platform::fs::write_file(root / "loose.jpg", "x"));
  fs::create_directories(root / "t_lock_is_a_link");
  // Here the folder is real but its lock file is a link, which does not mark it as a worker's own.
  fs::create_symlink(elsewhere / "t_linked" / std::string(task_lock_name), root / "t_lock_is_a_link" / std::string(task_lock_name));
  {
    auto dead = TaskFolder::claim(root / "t_dead");
    ASSERT_TRUE(dead && *dead);
    ASSERT_TRUE(platform::fs::write_file(root / "t_dead" / "pano.jpg", "x"));
  }  // the lock goes as if the process had died; the folder stays
  auto live = TaskFolder::claim(root / "t_live");
  ASSERT_TRUE(live && *live);
  ASSERT_TRUE(platform::fs::write_file(root / "t_live" / "pano.jpg", "x"));

  // A claim has three outcomes: an error, an empty value when the folder is held, or the held
  // folder. This second claim comes from the same process, so the lock must also keep two lanes of
  // one worker apart.
  auto again = TaskFolder::claim(root / "t_live");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "held by another attempt";

  const StaleSweep sweep = remove_stale_task_folders(root);
  EXPECT_EQ(sweep.removed, 1u);
  EXPECT_TRUE(sweep.failed.empty());
  EXPECT_FALSE(fs::exists(root / "t_dead"));
  for (const char* kept : {"t_live/pano.jpg", "users-own", "loose.jpg", "t_link", "t_lock_is_a_link"}) {
    // Looks at the entry itself and not at a link's target, so a removed "t_link" would be noticed
    // even though its target still exists.
    EXPECT_TRUE(fs::exists(fs::symlink_status(root / kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(elsewhere / "t_linked" / std::string(task_lock_name)));
  EXPECT_EQ(remove_stale_task_folders(dir_ / "missing").removed, 0u);

  // Letting go releases the lock but leaves the folder and its image; it is the next claim that
  // empties it, down to the new lock file.
  live->reset();
  auto reclaimed = TaskFolder::claim(root / "t_live");
  ASSERT_TRUE(reclaimed && *reclaimed);
  EXPECT_EQ(files_in(root / "t_live"), 1u) << "only the lock file is left";

  // A plain file in the folder's place is an error and not "held by another", so the caller can
  // tell a broken path from a busy one.
  ASSERT_TRUE(platform::fs::write_file(root / "t_file", "x"));
  auto not_a_folder = TaskFolder::claim(root / "t_file");
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().chain(), "could not create task folder " + (root / "t_file").string() +
                                              ": Not a directory (os error 20)");
}

// When no job can be run there is no row to send, so the report carries just the error and the
// failed status. Delivering that report still counts as finishing the task, hence true and not an
// error.
TEST_F(RealTaskRun, FailuresBeforeTheEngineAreReportedAndFinalized) {
  FakeController controller;
  const struct {
    const char* payload;
    std::string task_id;
    std::string temp_dir;
    std::string error;
  } cases[] = {
      {R"({"panoid":"p","outputMode":"upload-back"})", "a/b", (dir_ / "tmp").string(), "invalid task id"},
      {R"({"panoid":"p"})", "t_2", "", "real worker tasks require --output or payload.outputDir"},
      // Cut at the NUL, the image and its depth map would be one file, and the depth map would go up as the image.
      {R"({"panoid":"pano_d","outputMode":"upload-back","namingTemplate":"{panoid}\u0000.jpg",)"
       R"("image":{"zoom":1,"saveDepthMaps":true}})",
       "t_3", (dir_ / "tmp").string(), "Path contains a NUL character"},
      {R"({"panoid":"p","outputMode":"upload-back"})", "../../X", (dir_ / "tmp").string(), "invalid task id"},
  };
  for (const auto& c : cases) {
    err_.str("");
    auto ran = run(lane(controller, c.temp_dir), task_from(c.payload, c.task_id));
    ASSERT_TRUE(ran) << ran.error().chain();
    EXPECT_TRUE(*ran);
    const auto seen = controller.seen();
    ASSERT_FALSE(seen.empty());
    // The id is one path segment, whatever it holds.
    EXPECT_EQ(seen.back().method + " " + seen.back().target, "POST /r/" + platform::http::encode_path_segment(c.task_id));
    const Json report = Json::parse(seen.back().body);
    EXPECT_EQ(report["error"], c.error);
    EXPECT_EQ(report["status"], "failed");
    EXPECT_FALSE(report.contains("row"));
    EXPECT_EQ(err_.str(), "real download failed for task " + c.task_id + ": " + c.error + "\n");
  }
  // One controller serves the whole loop, so four cases make four requests: a single report each
  // and no upload.
  EXPECT_EQ(controller.seen().size(), 4u);
  // Each case failed before a task folder was made, so not even the parent exists.
  EXPECT_FALSE(fs::exists(dir_ / "tmp"));
}

// A task whose template renders names no controller stores (a job made before creation refused them) ends at
// once with its failed row, before anything is downloaded.
TEST_F(RealTaskRun, ATemplateNoControllerTakesFailsTheTaskWithItsRow) {
  FakeController controller;
  auto ran = run(lane(controller, (dir_ / "tmp").string()),
                 task_from(R"({"panoid":"pano_d","outputMode":"upload-back","namingTemplate":"{panoid}."})", "t_dot"));
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_TRUE(*ran);
  const auto seen = controller.seen();
  ASSERT_EQ(targets(seen), std::vector<std::string>{"POST /r/t_dot"});
  const std::string reason = R"(naming template "{panoid}." renders file names such as "PANORAMA_ID_0123456789_jpg", )"
                             "but a file name must end in .jpg, .jpeg, .png, .webp, .json";
  const Json result = Json::parse(seen[0].body);
  EXPECT_EQ(result["status"], "failed");
  EXPECT_EQ(result["row"]["status"], "failed");
  EXPECT_EQ(result["row"]["panoid"], "pano_d");
  EXPECT_EQ(result["row"]["error"], reason);
  // No request reached the street view fake, which proves that the template is checked before any
  // download begins.
  EXPECT_EQ(streetview_->requests(), 0u);
  EXPECT_EQ(err_.str(), "real task t_dot " + reason + "\n");
}

// A panorama that cannot be downloaded is still a delivered outcome: the run returns true after
// one POST with a failed row. Cancelling differs in that it returns false and reports nothing.
TEST_F(RealTaskRun, AFailedRowIsPostedWithoutUploadsAndACancelledTaskSendsNothing) {
  FakeController controller;
  const LaneContext context = lane(controller, (dir_ / "tmp").string());
  auto failed = run(context, task_from(R"({"panoid":"missing_1","outputMode":"upload-back"})", "t_missing"));
  ASSERT_TRUE(failed) << failed.error().chain();
  EXPECT_TRUE(*failed);
  auto seen = controller.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/r/t_missing");
  const Json result = Json::parse(seen[0].body);
  EXPECT_EQ(result["status"], "failed");
  EXPECT_EQ(result["bytesWritten"], 0);
  EXPECT_NE(result["row"]["status"], "success");
  EXPECT_EQ(result["metrics"]["failed"], 1);

  const platform::sync::CancelFlag cancel;
  // Set before the run starts, so the task is already cancelled when the runner first looks. The
  // count of 1 below is still the failed task's report.
  cancel.set();
  auto cancelled = run(context, task_from(depth_task, "t_cancelled"), cancel);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(controller.seen().size(), 1u);
}

TEST_F(RealTaskRun, TheCleanerRemovesOnlyAFolderNamedForTheTask) {
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  core::JobConfig job;
  job.output_dir = other.string();
  // The folder is named "other" and the task "t_1", so the cleaner prints a refusal and leaves it
  // alone. This guards against deleting a folder that merely ended up in the job's settings.
  clean_task_folder(task_from(R"({"panoid":"p","outputMode":"upload-back"})", "t_1"), job, output_);
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(err_.str(), "refusing to clean unexpected upload-back directory " + other.string() + "\n");

  err_.str("");
  // The name matches but the folder does not exist, which is not a problem worth printing.
  job.output_dir = (dir_ / "gone" / "t_1").string();
  clean_task_folder(task_from(R"({"panoid":"p","outputMode":"upload-back"})", "t_1"), job, output_);
  job.output_dir = other.string();
  // Here the folder's name does equal the task id, but the task is not upload-back, so its output
  // belongs to the user and is kept without a message.
  clean_task_folder(task_from(R"({"panoid":"p","outputDir":"/x"})", "other"), job, output_);
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(err_.str(), "");
}

}  // namespace
}  // namespace garvik::worker
