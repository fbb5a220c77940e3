// Distributed downloads created through garvik's commands, as the front end creates them, against the controller
// service: which workers count, the job bodies the controller receives for Google and Mapillary jobs, and what a
// run on a real worker keeps of a folder's earlier files against what the preview said.

#include <algorithm>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/e2e/program.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/fake_streetview.h"

namespace {

using namespace garvik::e2e;
namespace fs = std::filesystem;

// The commands of garvik are tested from both ends: a test creates a job through garvik, then asks
// the controller directly which bodies it received. The controller is a separate node program, and
// the fake imagery service is shared by local runs and workers, so their requests can be compared.
class GarvikDistributed : public GarvikCommands {
 protected:
  void SetUp() override {
    GarvikCommands::SetUp();
    // A local run of the same job goes to the same fake service as the workers do.
    streetview_ = garvik::testing::FakeStreetView::start();
    start({}, {{"HOME", (dir_ / "home").string()},
               {"XDG_DATA_HOME", (dir_ / "data").string()},
               {"GARVIK_PHOTO_META_URL_TEMPLATE", streetview_->metadata_url_template()},
               {"GARVIK_TILE_URL_TEMPLATE", streetview_->tile_url_template()}});
    // The port is picked here and handed over by environment, so the tests know the address
    // without reading it from the controller's output.
    controller_port_ = free_port();
    fs::create_directories(dir_ / "controller");
    controller_ = std::make_unique<Program>(
        dir_ / "controller", std::vector<std::string>{GARVIK_E2E_TASK_CONTROLLER, GARVIK_SERVICE_DIR},
        std::map<std::string, std::string>{{"PORT", std::to_string(controller_port_)},
                                           {"GARVIK_WORKER_PAIRING_CODE", "E2E-CODE"},
                                           {"GARVIK_CONTROLLER_HOST", "127.0.0.1"},
                                           {"GARVIK_CONTROLLER_DB", (dir_ / "controller.sqlite3").string()},
                                           {"GARVIK_AREA_JOB_STATE_FILE", (dir_ / "area" / "queue.json").string()}},
        GARVIK_NODE);
    // Commands sent before the controller listens would fail to connect, so its own output is
    // awaited first.
    ASSERT_TRUE(await([&] { return controller_->out().find("listening") != std::string::npos; })) << controller_->err();
  }
  void TearDown() override {
    // The imagery service goes last, because garvik was started with its addresses and may still
    // use it until its own teardown.
    controller_.reset();
    GarvikCommands::TearDown();
    streetview_.reset();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(controller_port_); }

  // Speaks to the controller over a plain socket, past garvik, so that what it received can be
  // checked independently. The length is counted in bytes, and the default empty body gives a
  // length of 0 for GET.
  Reply to_controller(std::string_view method, std::string_view target, std::string_view body = "") {
    return roundtrip(controller_port_, std::string(method) + " " + std::string(target) +
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                           "Content-Type: application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  }

  // A worker as garvik-worker registers it; registering counts as its first heartbeat, so it is online.
  void register_worker(const Json& providers) {
    const Json request = {{"providers", providers},
                          {"pairingCode", "E2E-CODE"},
                          {"name", "bench"},
                          {"version", "0.4.2"},
                          {"protocolVersion", "p3.2"},
                          {"state", "idle"},
                          {"capacity", {{"maxWorkers", 1}, {"maxBytesPerSecond", nullptr}}},
                          {"metrics",
                           {{"bytesPerSecond", 0},
                            {"imagesPerMinute", nullptr},
                            {"success", 0},
                            {"failed", 0},
                            {"lastHeartbeatMillis", 0}}}};
    const Reply reply = to_controller("POST", "/v1/distributed/workers/register", request.dump());
    // A fatal assertion in a helper leaves only the helper, so after a failed registration the
    // test goes on and fails again where it needs the worker.
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // The job bodies the controller received, in order.
  Json posted_jobs() { return Json::parse(to_controller("GET", "/e2e/jobs").body)["jobs"]; }

  // The ids are given as lines of text. Jobs made from this share the folder "out" unless a test
  // changes it.
  Json config(const std::string& provider, const std::string& ids) const {
    return {{"provider", provider},
            {"inputPaths", Json::array()},
            {"inlinePanoids", ids},
            {"outputDir", (dir_ / "out").string()},
            {"sourceSizeMode", "manual"},
            {"zoom", 3},
            {"resizeWidth", 2048},
            {"resizeHeight", nullptr},
            {"workers", 4},
            {"overwrite", false},
            {"metadataRetries", 6},
            {"tileRetries", 4},
            {"requestTimeoutSecs", 20},
            {"jpegQuality", 90},
            {"namingTemplate", "{panoid}.jpg"}};
  }

  // The payload every task of a job built from config() starts from.
  static Json payload(const std::string& provider) {
    // Shows how the settings are renamed on their way to a worker: resizeWidth becomes image.width
    // and requestTimeoutSecs becomes timeoutSecs, while the local count of workers is left out.
    // The mapillary block and saveDepthMaps appear with default values though config() does not
    // set them.
    return {{"provider", provider},
            {"mapillary", {{"imageSize", "2048"}, {"imageSubdir", "mapillary"}}},
            {"outputMode", "upload-back"},
            {"namingTemplate", "{panoid}.jpg"},
            {"image",
             {{"sourceSizeMode", "manual"},
              {"zoom", 3},
              {"width", 2048},
              {"height", nullptr},
              {"jpegQuality", 90},
              {"saveDepthMaps", false},
              {"overwrite", false},
              {"metadataRetries", 6},
              {"tileRetries", 4},
              {"timeoutSecs", 20}}}};
  }

  // The id is JSON and not a string because metadata may hold it either way, and a task must carry
  // the record as it was found.
  static Json image_record(const Json& id) {
    return {{"id", id},
            {"geometry", {{"type", "Point"}, {"coordinates", {13.5, 52.25}}}},
            {"captured_at", 1600000000123},
            {"is_pano", true},
            {"width", 4000},
            {"height", 2000},
            {"thumb_1024_url", "https://images.invalid/small.jpg"},
            {"thumb_2048_url", "https://images.invalid/large.jpg"}};
  }

  // Returns the whole reply, so a test can look for either "value" or "error". Entries in extra
  // are added beside config and serverUrl, and replace them if they have the same key.
  Json create(const Json& job_config, const Json& extra = Json::object()) {
    Json args = {{"config", job_config}, {"serverUrl", base()}};
    args.update(extra);
    return invoke("create_session_distributed_download", args);
  }

  std::uint16_t controller_port_ = 0;
  std::unique_ptr<Program> controller_;
  std::unique_ptr<garvik::testing::FakeStreetView> streetview_;
};

TEST_F(GarvikDistributed, GoogleJobNeedsAnOnlineWorkerOfItsProviderAndPostsOnePayload) {
  // The third line repeats the first. The posted list has two ids in order of first appearance.
  const Json google = config("google", "PanoAAAAAAA\nPanoBBBBBBB\nPanoAAAAAAA");
  EXPECT_EQ(create(google)["error"], "没有支持 google 的在线 Worker，请在节点页面连接设备");
  // An online worker of another provider must not count, so the refusal stays the same.
  register_worker({"mapillary"});
  EXPECT_EQ(create(google)["error"], "没有支持 google 的在线 Worker，请在节点页面连接设备");
  // Both refusals happened before anything was sent to the controller.
  EXPECT_TRUE(posted_jobs().empty());

  register_worker({"google", "mapillary"});
  // Longer than the 120 characters kept of a name. The blanks added around it must be trimmed
  // before the cut: cutting first would leave 118 letters, not 120.
  const std::string long_name(130, 'n');
  const Json created = create(google, {{"name", "  " + long_name + "  "}, {"pairingCode", " E2E-CODE "}});
  ASSERT_TRUE(created.contains("value")) << created.dump();
  const std::string job_id = created["value"];

  const Json posted = posted_jobs();
  ASSERT_EQ(posted.size(), 1u);
  // The controller saw the code without its blanks, and the body compared below does not contain
  // it, so it travels outside the job.
  EXPECT_EQ(posted[0]["pairingCode"], "E2E-CODE");
  EXPECT_EQ(posted[0]["contentType"], "application/json");
  const Json expected = {{"options",
                          {{"name", long_name.substr(0, 120)},
                           {"outputDir", (dir_ / "out").string()},
                           {"overwrite", false},
                           {"storageMode", "upload-back"}}},
                         {"panoids", {"PanoAAAAAAA", "PanoBBBBBBB"}},
                         {"payload", payload("google")}};
  // Compact, with every object's keys in byte order: exactly what a sorted dump gives.
  EXPECT_EQ(posted[0]["body"], expected.dump());

  // The controller's own total confirms that the repeated id was not counted.
  const Json job = value_of("get_distributed_job", {{"serverUrl", base()}, {"jobId", job_id}});
  EXPECT_EQ(job["progress"]["total"], 2) << job.dump();
  EXPECT_EQ(value_of("cancel_session_distributed_download", {{"serverUrl", base()}, {"jobId", job_id}})["state"],
            "cancelled");
}

TEST_F(GarvikDistributed, MapillaryTasksCarryTheirRecords) {
  register_worker({"mapillary"});
  // One by one, from the saved metadata folder, in input order.
  for (const char* id : {"300", "500"}) write_all(dir_ / "meta" / (std::string(id) + ".json"), image_record(id).dump());
  // The ids are in descending order, so a job that follows the input cannot be mistaken for one
  // that follows the file order, which is ascending.
  Json saved = config("mapillary", "500\n300");
  saved["mapillary"] = {{"metadataDir", (dir_ / "meta").string()}};
  ASSERT_TRUE(create(saved).contains("value"));

  // Streamed from the complete metadata file: in file order; unwanted records skipped; provider may be absent.
  Json unwanted = image_record(400);
  // Only this record names its provider. The two wanted ones do without, and one of them has a
  // number as its id.
  unwanted["provider"] = "mapillary";
  write_all(dir_ / "all.json", Json::array({image_record("300"), unwanted, image_record(500)}).dump());
  Json streamed = config("mapillary", "500\n300");
  // Overrides the default size of 2048, which the first job keeps, so the setting can be seen to
  // reach the tasks.
  streamed["mapillary"] = {{"metadataFile", (dir_ / "all.json").string()}, {"imageSize", "1024"}};
  // Into a folder of its own: the first job writes "out" until it ends.
  streamed["outputDir"] = (dir_ / "out2").string();
  const Json created = create(streamed);
  ASSERT_TRUE(created.contains("value")) << created.dump();

  const Json posted = posted_jobs();
  ASSERT_EQ(posted.size(), 2u);
  // The payload is taken by value, so filling in one task does not alter the one the next is built
  // from.
  auto task = [](Json base, const std::string& id, const Json& record) {
    base["panoid"] = id;
    base["mapillary"]["metadata"] = record;
    return Json{{"payload", base}};
  };
  const Json options = {{"outputDir", (dir_ / "out").string()}, {"overwrite", false}, {"storageMode", "upload-back"}};
  // Here the tasks follow the order of the input: 500, then 300.
  const Json one_by_one = {
      {"options", options},
      {"tasks", {task(payload("mapillary"), "500", image_record("500")), task(payload("mapillary"), "300", image_record("300"))}}};
  EXPECT_EQ(posted[0]["body"], one_by_one.dump());
  Json sized = payload("mapillary");
  sized["mapillary"]["imageSize"] = "1024";
  Json other_folder = options;
  other_folder["outputDir"] = (dir_ / "out2").string();
  // The same input now gives 300 before 500, because the file is read once from front to back. The
  // task id is text in both, while the record of 500 keeps its numeric id.
  const Json from_file = {{"options", other_folder},
                          {"tasks", {task(sized, "300", image_record("300")), task(sized, "500", image_record(500))}}};
  EXPECT_EQ(posted[1]["body"], from_file.dump());
}

TEST_F(GarvikDistributed, MapillaryMetadataFileRefusals) {
  register_worker({"mapillary"});
  Json job = config("mapillary", "300");
  job["mapillary"] = {{"metadataFile", (dir_ / "all.json").string()}};
  // The first case holds 7 once as text and once as a number, and both count as the same id. In
  // the second the file has only 301 while the job wants 300, so one record is missing.
  const struct {
    Json records;
    std::string error_part;
  } cases[] = {
      // Neither copy of 7 is wanted, and the file is still refused.
      {Json::array({image_record("300"), image_record("7"), image_record(7)}), "下载元信息包含重复的影像 ID：7"},
      {Json::array({image_record("301")}), "下载元信息缺少 1 条待下载记录"},
  };
  for (const auto& c : cases) {
    write_all(dir_ / "all.json", c.records.dump());
    // An accepted job has no "error", which gives an empty string here and fails the check below
    // instead of throwing.
    const std::string error = create(job).value("error", "");
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
  // A bad file is found out before the job is posted, even though the first case does contain the
  // wanted record.
  EXPECT_TRUE(posted_jobs().empty());
}

// Tile requests the fake service has answered so far.
std::size_t tile_requests(const garvik::testing::FakeStreetView& service) {
  // Metadata requests are left out by the path prefix, so the count stands for image data fetched
  // and not for lookups.
  const auto seen = service.seen();
  return static_cast<std::size_t>(
      std::ranges::count_if(seen, [](const auto& request) { return request.target.starts_with("/v1/tile"); }));
}

// The manifest's rows, sorted: a local run and a run on workers record them in an order of their own.
std::vector<std::string> sorted_rows(const fs::path& out) {
  // The header line is sorted in with the rest, and a repeated row is kept, so a panorama recorded
  // twice makes the comparison fail.
  std::istringstream text(read_all(out / "download_manifest.csv"));
  std::vector<std::string> rows;
  for (std::string line; std::getline(text, line);) rows.push_back(line);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// One folder, after a local run of six panoramas two of which the service no longer serves, run again here and on a
// real worker, case by case from the same start: what is there is fetched by neither and recorded by both with the
// same rows, whether the service still serves it or not; a file removed, a manifest lost (files found by their names
// alone) and overwrite are met alike. The preview of each place counts what its run skips.
TEST_F(GarvikDistributed, ARunOnWorkersKeepsWhatALocalRunKeeps) {
  auto proxy = garvik::testing::FakeProxy::start();
  const fs::path out = dir_ / "out";
  const std::vector<std::string> ids = {"PanoAAAAAAA", "PanoBBBBBBB", "PanoCCCCCCC",
                                        "PanoDDDDDDD", "PanoEEEEEEE", "PanoFFFFFFF"};
  std::string lines;
  for (const auto& id : ids) lines += id + "\n";
  const Json job = config("google", lines);
  // Waits for any final state, not just success, so a failed run ends the wait at once and is
  // judged by its numbers.
  const auto run_locally = [&](const Json& settings) {
    const Json started = value_of("start_download", {{"config", settings}});
    Json status;
    EXPECT_TRUE(await(
        [&] {
          status = value_of("get_job_snapshot", {{"jobId", started}});
          const std::string state = status.value("state", "");
          return state == "completed" || state == "cancelled" || state == "failed";
        },
        60s))
        << status.dump();
    return status;
  };
  run_locally(job);
  // Kept as the common starting point. Each run below works on a fresh copy, so no run sees what
  // another has changed.
  const fs::path earlier = dir_ / "earlier";
  fs::copy(out, earlier, fs::copy_options::recursive);
  // Set only after the first run, so the files of these two exist although the service now answers
  // 404 for them. A run that asked before looking in the folder would record them differently.
  for (const char* gone : {"PanoAAAAAAA", "PanoBBBBBBB"}) {
    streetview_->script_metadata(gone, {garvik::testing::Fault::http(404)}, true);
  }

  fs::create_directories(dir_ / "worker");
  // The worker wants the port alone, which is what follows the last colon of the proxy's URL: 8123
  // from a URL ending in ":8123".
  const std::string proxy_port = proxy->url().substr(proxy->url().rfind(':') + 1);
  // A real worker, pointed at the same fake service as garvik so that tile requests from both
  // kinds of run land in one count. Its cache stays in the test's folder.
  Program worker(dir_ / "worker",
                 {"run", "--server", base(), "--pairing-code", "E2E-CODE", "--interval-ms", "100", "--workers", "2",
                  "--real", "--proxy-port", proxy_port},
                 {{"GARVIK_PHOTO_META_URL_TEMPLATE", streetview_->metadata_url_template()},
                  {"GARVIK_TILE_URL_TEMPLATE", streetview_->tile_url_template()},
                  {"GARVIK_CONNECTIVITY_CHECK_URL", streetview_->url() + "/fake/stats"},
                  {"XDG_CACHE_HOME", (dir_ / "cache").string()}},
                 GARVIK_WORKER_PROGRAM);
  // A job is refused while no worker is online, so the cases must not begin before the controller
  // reports one.
  ASSERT_TRUE(await([&] { return to_controller("GET", "/v1/distributed/workers").body.find(R"("online":true)") !=
                                 std::string::npos; }, 30s))
      << worker.err();
  // The worker counterpart of run_locally. It returns the job's progress and adds the worker's
  // error output to a failed wait, since the cause is likely to show there.
  const auto run_on_workers = [&](const Json& settings) {
    const Json created = create(settings);
    EXPECT_TRUE(created.contains("value")) << created.dump();
    Json shown;
    EXPECT_TRUE(await(
        [&] {
          shown = value_of("get_distributed_job", {{"serverUrl", base()}, {"jobId", created.value("value", "")}});
          const std::string state = shown.value("state", "");
          return state != "queued" && state != "running";
        },
        120s))
        << shown.dump() << worker.err();
    return shown["progress"];
  };

  // The last value is how many of the six are expected to be skipped. Removing a file gives 5,
  // because a row in the manifest does not count without its file. Losing the manifest still gives
  // 6, because the names are enough. Overwrite skips none.
  const struct {
    const char* what;
    std::function<void()> change;
    bool overwrite;
    std::size_t skipped;
  } cases[] = {
      {"every panorama there", [] {}, false, 6},
      {"a file removed, its row left", [&] { fs::remove(out / "PanoCCCCCCC.jpg"); }, false, 5},
      {"the manifest lost", [&] { fs::remove(out / "download_manifest.csv"); }, false, 6},
      {"overwrite", [] {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json settings = job;
    settings["overwrite"] = c.overwrite;
    struct Outcome {
      std::size_t tiles;
      std::uint64_t skipped;
      std::uint64_t previewed;
      std::vector<std::string> rows;
    };
    std::vector<Outcome> outcomes;
    // The local run goes first; outcomes[0] and outcomes[1] below depend on this order.
    for (const bool on_workers : {false, true}) {
      // The order matters: the folder is restored, then changed for the case, then previewed, and
      // only then run. A preview taken after the run would count the files the run itself had just
      // written.
      fs::remove_all(out);
      fs::copy(earlier, out, fs::copy_options::recursive);
      c.change();
      const Json preview = value_of("preflight_download", {{"config", settings}, {"onWorkers", on_workers}});
      // The service counts over the whole test, so a run's share is the difference between before
      // and after.
      const std::size_t before = tile_requests(*streetview_);
      // The two kinds of run report the same figure under different names: skippedExisting in a
      // worker job's progress, exists in a local job's snapshot.
      const std::uint64_t skipped = on_workers ? run_on_workers(settings)["skippedExisting"].get<std::uint64_t>()
                                               : run_locally(settings)["exists"].get<std::uint64_t>();
      // The run finished while skipped was being computed above, so both the tile count and the
      // manifest read here are those after the run.
      outcomes.push_back({tile_requests(*streetview_) - before, skipped,
                          preview["existingMatchingCount"].get<std::uint64_t>(), sorted_rows(out)});
    }
    const Outcome& local = outcomes[0];
    const Outcome& workers = outcomes[1];
    // The local run is held to the table and the workers to the local run, so a difference shows
    // which of the two went wrong.
    EXPECT_EQ(local.skipped, c.skipped);
    EXPECT_EQ(workers.skipped, local.skipped);
    EXPECT_EQ(local.previewed, local.skipped);
    EXPECT_EQ(workers.previewed, workers.skipped);
    EXPECT_EQ(workers.tiles, local.tiles);
    // With all six skipped no tile may be requested. As the workers' count must equal the local
    // one, this holds for them too.
    if (c.skipped == ids.size()) {
      EXPECT_EQ(local.tiles, 0u);
    }
    // Skipped panoramas must appear in the manifest with identical rows, including the two that
    // the service no longer serves.
    EXPECT_EQ(workers.rows, local.rows);
  }
}

}  // namespace
