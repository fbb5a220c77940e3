// The console's controller commands up to the wire: pairing rule, request bodies, tables and the status report.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "console/area_command.h"
#include "console/controller_access.h"
#include "console/status_command.h"
#include "console/workers_command.h"
#include "platform/http/server.h"
#include "platform/json/reader.h"
#include "platform/json/tolerant.h"
#include "platform/json/writer.h"

namespace garvik::console {
namespace {

namespace fs = std::filesystem;
using json::Value;

Value parse(const char* text) { return Value::parse(text); }

// Builds a protocol view the tolerant way, so a test can leave members out or give them the wrong
// type and still get a view to format.
template <class View>
View view(const char* text) {
  return json::read_tolerant<View>(parse(text));
}

// Gives each test its own config.json path. SetUp writes no file; a test that needs one calls
// config() first.
class PairingCode : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("garvik-pairing-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.set("GARVIK_CLI_CONFIG", (dir_ / "config.json").native());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next call reads it.
  void config(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }
  fs::path dir_;
  platform::process::FixedEnvironment env_;
};

TEST_F(PairingCode, LocalControllersNeedNoneEvenWithABrokenConfig) {
  // This text cannot be loaded, so success for the local URLs below proves that the file is not
  // read for them.
  config("{broken");
  for (const char* url : {"http://LOCALHOST:8787", "http://127.4.5.6:1", "http://[::1]:8787"}) {
    auto code = require_pairing_code(url, env_);
    ASSERT_TRUE(code) << url;
    EXPECT_EQ(*code, std::nullopt) << url;
  }
  // The same file does stop a remote address, because there the code has to be looked up.
  EXPECT_FALSE(require_pairing_code("http://192.168.1.5:8787", env_));
}

TEST_F(PairingCode, RemoteControllersTakeTheTrimmedStoredCode) {
  config(R"({"serverUrl":"","pairingCode":"  abc123  ","history":[]})");
  EXPECT_EQ(require_pairing_code("http://192.168.1.5:8787", env_).value(), "abc123");
  // Text without a readable host is treated as remote, so it gets the stored code too.
  EXPECT_EQ(require_pairing_code("not a url", env_).value(), "abc123");
  // Spaces alone trim to nothing, which counts as no code and gives the refusal, not an empty
  // code.
  config(R"({"serverUrl":"","pairingCode":"   ","history":[]})");
  auto missing = require_pairing_code("http://10.0.0.2:8787", env_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "远程主控需要配对码：请先运行 `garvik-tui config set pairing-code <code>`");
}

TEST(AreaJobRequest, MembersFromTheOptions) {
  AreaStart options;
  // A closed ring: the first point is repeated at the end, and the request passes all four on as
  // given.
  const std::vector<AreaPoint> polygon{{1, 2}, {3, 4}, {5, 6}, {1, 2}};
  // The expected members stand in alphabetical order at each level, unlike config.json, which
  // keeps declared order. Options left unset still appear, as null, empty text or 0.
  EXPECT_EQ(json::write_compact(area_job_request(options, polygon, 463, std::nullopt)),
            R"({"boundsCoordinates":[{"lat":1.0,"lng":2.0},{"lat":3.0,"lng":4.0},{"lat":5.0,"lng":6.0},)"
            R"({"lat":1.0,"lng":2.0}],"crawlingDistanceMeters":463.0,"filters":{"copyright":"","date":{"from":"",)"
            R"("to":""},"sampleSize":0},"options":{"outdoorOnly":true,"searchType":"SVV_TILE_RPC_PHOTO"},)"
            R"("seedPoints":null,"strategy":null})");
  options.strategy = "tiles";
  options.include_indoor = true;
  options.date_from = "2020-01";
  options.sample_size = 7;
  // An empty list of seed points is sent as an empty array, while the nullopt above is sent as
  // null. include_indoor goes out inverted, as outdoorOnly false.
  const Value full = area_job_request(options, polygon, 12.5, std::vector<AreaPoint>{});
  EXPECT_EQ(full["strategy"], "tiles");
  EXPECT_EQ(full["options"]["outdoorOnly"], false);
  EXPECT_EQ(full["filters"]["date"]["from"], "2020-01");
  EXPECT_EQ(full["filters"]["sampleSize"], 7);
  EXPECT_EQ(full["seedPoints"], Value::array());
}

TEST(AreaJobRequest, CrawlDistanceAndItsHistoryText) {
  AreaStart options;
  // With no options given, the default density yields 463 metres; "sparse" yields 100.
  EXPECT_EQ(area_crawl_distance(options), 463.0);
  options.density = "sparse";
  EXPECT_EQ(area_crawl_distance(options), 100.0);
  options.density = "bogus";
  options.distance_m = 250;
  EXPECT_EQ(area_crawl_distance(options), 250.0);  // the density is not even read
  options.distance_m.reset();
  // Without an explicit distance the density is looked up again, and the unknown word is now an
  // error.
  EXPECT_FALSE(area_crawl_distance(options));
  EXPECT_EQ(distance_text(463), "463");
  EXPECT_EQ(distance_text(12.5), "12.5");
  // Whole numbers print without a decimal point, and large ones in full, without an exponent.
  EXPECT_EQ(distance_text(1e20), "100000000000000000000");
}

TEST(DistributedJobRequest, ClampsAndOptionalMembers) {
  WorkerJobCreate options;
  options.output = " /data ";
  options.naming_template = "{panoid}";
  // Both numbers lie below their range and are raised, not refused: zoom 0 becomes 1 and quality
  // 30 becomes 50.
  options.zoom = 0;
  options.jpeg_quality = 30;
  // A name of spaces only is left out of the request altogether, whereas the spaces around the
  // output folder are kept.
  options.name = "   ";
  EXPECT_EQ(distributed_job_request(options, {"a", "b"}, ResizeChoice{}),
            R"({"options":{"outputDir":" /data ","overwrite":false,"storageMode":"upload-back"},"panoids":["a","b"],)"
            R"("payload":{"image":{"height":null,"jpegQuality":50,"overwrite":false,"saveDepthMaps":false,)"
            R"("width":null,"zoom":1},"namingTemplate":"{panoid}","outputMode":"upload-back"}})");
  options.zoom = 9;
  options.jpeg_quality = 255;
  // The name is trimmed and then cut to 120 characters, not bytes: 119 x's and the two-byte é fit,
  // and the 80 y's are dropped. A cut at 120 bytes would split the é.
  options.name = "  " + std::string(119, 'x') + "é" + std::string(80, 'y') + "  ";
  // Zoom 9 is lowered to 5 and quality 255 to 100. The text is parsed back so that single members
  // can be checked.
  const Value clamped = *json::parse_value(distributed_job_request(options, {"a"}, ResizeChoice{1024, 512}));
  EXPECT_EQ(clamped["payload"]["image"]["zoom"], 5);
  EXPECT_EQ(clamped["payload"]["image"]["jpegQuality"], 100);
  EXPECT_EQ(clamped["payload"]["image"]["width"], 1024);
  EXPECT_EQ(clamped["options"]["name"], std::string(119, 'x') + "é");
}

// The prefix "node_" is case-sensitive and takes 3 to 80 further characters, so "ab" is too short
// and 81 a's are too many. Letters, digits, "-" and "_" pass, spaces around the id are ignored,
// and a slash or dot is refused, which keeps path pieces out of an id.
TEST(NodeId, Rule) {
  EXPECT_TRUE(is_valid_node_id("node_abc"));
  EXPECT_TRUE(is_valid_node_id("  node_a-B_9  "));
  EXPECT_TRUE(is_valid_node_id("node_" + std::string(80, 'a')));
  EXPECT_FALSE(is_valid_node_id("node_" + std::string(81, 'a')));
  EXPECT_FALSE(is_valid_node_id("node_ab"));
  EXPECT_FALSE(is_valid_node_id("Node_abc"));
  EXPECT_FALSE(is_valid_node_id("node_abc/../x"));
}

TEST(WorkerTables, WorkersAndJobs) {
  EXPECT_EQ(format_worker_table(view<protocol::DistributedWorkerList>(R"({"workers":[]})")), "no workers registered\n");
  EXPECT_EQ(format_worker_table(view<protocol::DistributedWorkerList>(R"({})")), "no workers registered\n");
  // The rate 12.6 is rounded to 13. The second worker has only an id: its capacity reads 0, it
  // counts as idle, and it gets no metrics line.
  EXPECT_EQ(format_worker_table(
                view<protocol::DistributedWorkerList>(R"({"workers":[{"nodeId":"node_a","state":"idle","name":"n1",
      "protocolVersion":"1","capacity":{"maxWorkers":4},"current":{"jobId":"j1","panoid":"p1"},
      "metrics":{"success":3,"failed":1,"imagesPerMinute":12.6}},{"nodeId":"node_b"}]})")),
            "node           state      name                     capacity   current            protocol\n"
            "node_a         idle       n1                       4          j1/p1              1\n"
            "  metrics: ok=3 failed=1 13 img/min\n"
            "node_b                                             0          idle               \n");
  EXPECT_EQ(format_job_table(view<protocol::DistributedJobList>(R"({"jobs":[]})"), "http://h:1"),
            "no distributed jobs recorded on http://h:1\n");
  // The 30.0% is 5 completed plus 1 failed out of 20; the 2 skipped are shown but not added. CITY
  // is the last two parts of the output folder. The empty job shows placeholders, and its total of
  // 0 gives 0.0% instead of a division by zero.
  EXPECT_EQ(format_job_table(
                view<protocol::DistributedJobList>(R"({"jobs":[{"jobId":"dj1","state":"running","progress":{"total":20,
      "completed":5,"failed":1,"skippedExisting":2},"options":{"outputDir":"/data/out/Japan/Tokyo"}},{}]})"),
                ""),
            "JOB                    STATE                        DONE FAILED           PCT CITY\n"
            "dj1                    running                   5/20    1 (skip 2)     30.0% Japan/Tokyo\n"
            "-                      unknown                   0/0     0 (skip 0)      0.0% ?\n");
}

TEST(ServiceStatus, PrintsWhatTheReportHolds) {
  EXPECT_EQ(format_service_status(unreachable_status_report("http://127.0.0.1:9", 3)),
            "server:  http://127.0.0.1:9\n"
            "ok:      false  health=false  version=false  latency=3ms\n"
            "message: Service is unreachable.\n");
  // An empty buildId prints no build line, and without strategies or a distributed member those
  // lines are absent too. The features and area lines are printed even when they have nothing to
  // show.
  ServiceStatusReport report{.ok = true,
                             .health_ok = true,
                             .version_ok = true,
                             .latency_ms = 2,
                             .server_url = "http://h",
                             .version = view<protocol::ControllerVersionView>(
                                 R"({"name":"svc","version":"1.2","buildId":"","features":[],"areaMetadata":{}})"),
                             .message = "Service is reachable."};
  EXPECT_EQ(format_service_status(report),
            "server:  http://h\n"
            "ok:      true  health=true  version=true  latency=2ms\n"
            "message: Service is reachable.\n"
            "backend: svc 1.2\n"
            "features: \n"
            "area:    concurrency=0 fetchTimeoutMs=0\n");
  // Wrongly typed members keep their place: the 3 among the features becomes empty text and the
  // strategy 5 becomes "?". A strategy may be an object with a key or a plain string. The negative
  // timeout reads as 0, and an empty distributed object is enough to print the workers line.
  report.version = view<protocol::ControllerVersionView>(R"({"buildId":"b7","features":["a",3,"c"],"distributed":{},
      "areaMetadata":{"concurrency":4,"fetchTimeoutMs":-1,"strategies":[{"key":"tiles"},"grid",5]}})");
  EXPECT_EQ(format_service_status(report),
            "server:  http://h\n"
            "ok:      true  health=true  version=true  latency=2ms\n"
            "message: Service is reachable.\n"
            "backend:  \n"
            "build:   b7\n"
            "features: a, , c\n"
            "area:    concurrency=4 fetchTimeoutMs=0\n"
            "strategies: tiles, grid, ?\n"
            "workers: protocol=\n");
  // Without a version view, the lines drawn from it are dropped, starting with backend.
  report.version = std::nullopt;
  EXPECT_EQ(format_service_status(report).find("backend"), std::string::npos);
}

// A controller that answers /health and /version as each case says.
TEST(ProbeServiceStatus, HealthThenVersion) {
  namespace http = platform::http;
  struct Case {
    std::uint16_t health;
    std::uint16_t version;
    std::string version_body;
    bool health_ok;
    bool version_ok;
    const char* message;
  };
  // A failed /health ends the probe. Once health is good the message stays "reachable", even when
  // /version answers 404, with an array or with text that is not JSON; only version_ok and ok turn
  // false.
  const Case cases[] = {
      {503, 200, "{}", false, false, "Service is unreachable."},
      {200, 404, "{}", true, false, "Service is reachable."},
      {200, 200, "[1]", true, false, "Service is reachable."},
      {200, 200, "not json", true, false, "Service is reachable."},
      {200, 200, R"({"name":"svc"})", true, true, "Service is reachable."},
  };
  for (const auto& c : cases) {
    // Declared before the server because the handler holds a reference to it and must not outlive
    // it.
    std::vector<std::string> targets;
    auto server = http::Server::start({}, [&](const http::ServerRequest& request) {
      targets.push_back(request.target);
      http::ServerResponse response;
      response.status = request.target == "/health" ? c.health : c.version;
      response.body = request.target == "/health" ? "ok" : c.version_body;
      return response;
    });
    ASSERT_TRUE(server);
    // Spaces around the address and its trailing slashes are removed, so the report shows the
    // server's plain URL.
    auto report = probe_service_status(" " + (*server)->url() + "/// ");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->server_url, (*server)->url());
    EXPECT_EQ(report->health_ok, c.health_ok) << c.health;
    EXPECT_EQ(report->version_ok, c.version_ok) << c.version_body;
    EXPECT_EQ(report->ok, c.version_ok);
    EXPECT_EQ(report->message, c.message);
    EXPECT_EQ(report->version.has_value(), c.version_ok) << c.version_body;
    // Destroys the server before targets is read, so its handler is no longer there to append to
    // the list.
    server->reset();
    EXPECT_EQ(targets.front(), "/health");
    // Two requests when health is good, one when it is not: /version is not asked after a failed
    // /health.
    EXPECT_EQ(targets.size(), c.health_ok ? 2u : 1u);
  }
}

}  // namespace
}  // namespace garvik::console
