// Area results driven through garvik's command interface: a fake controller service on loopback answers the
// results of finished area jobs; garvik saves them as export files and exports selections and retry candidates.

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/http/server.h"
#include "tests/e2e/program.h"

namespace {

using namespace garvik::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = garvik::platform::http;
using Json = nlohmann::json;

// A finished area job whose coverage check recommends three cells for a retry.
Json area_result() {
  // The base document is read from test data. The assignments below put in two successes and one
  // error, while its coverage check stays as read.
  Json result = Json::parse(read_all(GARVIK_COMMANDS_TESTDATA "/area_retry_source.json"));
  result["successResults"] = {
      {{"panoId", "pano-a"}, {"location", {{"lat", 10.5}, {"lng", 20.5}}}, {"date", {{"year", 2021}, {"month", 7}}}},
      {{"panoId", "pano-b"}, {"location", {{"lat", 10.6}, {"lng", 20.6}}}, {"copyright", "© X"}}};
  result["errorResults"] = {{{"location", {{"lat", 11}, {"lng", 21}}}, {"error", "no imagery"}}};
  result["uniquePanoIds"] = {"pano-a", "pano-b"};
  // The saved summary is expected to give createdAtMillis as this value less the duration:
  // 1773479102007 - 1500 = 1773479100507.
  result["downloadTime"] = 1773479102007;
  result["durationMillis"] = 1500;
  return result;
}

// The fake controller lives in the test process while garvik runs as a program of its own, so a
// test calls a command and then checks the reply, the files and the recorded request targets. The
// job id in the path picks the answer: "done" gives the full result, "short" one whose summary
// disagrees with its cells, and other ids a 404.
class GarvikAreas : public GarvikCommands {
 protected:
  void SetUp() override {
    GarvikCommands::SetUp();
    auto controller = http::Server::start({}, [this](const http::ServerRequest& request) {
      {
        // The handler runs while the test body is waiting for garvik's reply, so the list needs
        // the lock. It is released before the answer is built.
        std::lock_guard lock(mutex_);
        targets_.push_back(request.target);
      }
      http::ServerResponse response;
      Json result = area_result();
      if (request.target.starts_with("/v1/area/jobs/short/")) {
        // One cell changes while the summary in the same document still says three, which is what
        // makes the two counts disagree.
        result["coverageQa"]["gapClassification"]["cells"][0]["retryRecommended"] = false;
      } else if (!request.target.starts_with("/v1/area/jobs/done/")) {
        response.status = 404;
        response.body = R"({"error":"no such job"})";
        return response;
      }
      response.body = result.dump();
      return response;
    });
    // A fatal failure here skips the test body but not TearDown, where resetting an empty
    // controller_ does nothing.
    ASSERT_TRUE(controller) << controller.error().message();
    controller_ = std::move(*controller);
    start({}, {{"HOME", (dir_ / "home").string()}, {"XDG_DATA_HOME", (dir_ / "data").string()}});
  }
  void TearDown() override {
    // The base class tears down first, so the server can still answer until that is done.
    GarvikCommands::TearDown();
    controller_.reset();
  }

  // The id is padded with blanks and the URL ends in a slash. The tests expect request targets
  // without either, so each save also checks that garvik cleans its arguments.
  Json save(const std::string& job_id, const fs::path& folder) {
    return value_of(
        "save_area_metadata_result",
        {{"jobId", " " + job_id + " "}, {"serverUrl", controller_->url() + "/"}, {"outputDir", folder.string()}});
  }

  // Looks at the folder's own entries without descending, and throws if the folder does not exist.
  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  }

  std::mutex mutex_;
  std::vector<std::string> targets_;
  // Declared after the mutex and the list its handler uses: members are destroyed in reverse
  // order, so the server goes before them even without TearDown.
  std::unique_ptr<http::Server> controller_;
};

TEST_F(GarvikAreas, TwoSavesOfOneResultGiveTwoCompleteSets) {
  const fs::path folder = dir_ / "saved";
  const Json first = save("done", folder);
  const Json second = save("done", folder);
  {
    std::lock_guard lock(mutex_);
    // Two requests show that the second save fetches the result again, and the bare target that a
    // save asks for the full result, not the preview.
    EXPECT_EQ(targets_, (std::vector<std::string>{"/v1/area/jobs/done/result", "/v1/area/jobs/done/result"}));
  }
  ASSERT_NE(first["outputPath"], second["outputPath"]);
  std::set<std::string> expected;
  for (const Json& saved : {first, second}) {
    EXPECT_EQ(saved["successCount"], 2);
    EXPECT_EQ(saved["errorCount"], 1);
    EXPECT_EQ(saved["previewLayers"]["success"].size(), 2u);
    const Json& files = saved["files"];
    EXPECT_EQ(files["json"], saved["outputPath"]);
    for (const auto& [key, path] : files.items()) {
      ASSERT_TRUE(fs::is_regular_file(path.get<std::string>())) << key << " " << path;
      // Names from both saves go into one set, where a name used twice would collapse into one
      // entry.
      expected.insert(fs::path(path.get<std::string>()).filename());
    }
    // Compared as parsed JSON, so key order and spacing in the file do not matter but a lost or
    // altered field does.
    EXPECT_EQ(Json::parse(read_all(files["json"].get<std::string>())), area_result());
    EXPECT_EQ(read_all(files["panoidsTxt"].get<std::string>()), "pano-a\npano-b\n");
    const Json summary = Json::parse(read_all(files["summaryJson"].get<std::string>()));
    EXPECT_EQ(summary["files"]["json"], saved["outputPath"]);
    EXPECT_EQ(summary["createdAtMillis"], 1773479100507);
  }
  // Equality works both ways: no reported file is missing and nothing unreported, such as a
  // temporary file, is left behind.
  EXPECT_EQ(names_in(folder), expected);
  // Six files for each of two saves, so twelve distinct names prove that the sets share none.
  EXPECT_EQ(expected.size(), 12u);
}

TEST_F(GarvikAreas, SavedResultGivesRetryCandidatesThatNeverReplaceAnything) {
  const std::string saved = save("done", dir_ / "saved")["outputPath"];
  const Json exported = value_of("export_area_retry_candidates", {{"request", {{"outputPath", saved}}}});
  EXPECT_EQ(exported["count"], 3);
  EXPECT_EQ(exported["byCategory"],
            Json({{"low-confidence-gap", 0}, {"no-probes-planned", 1}, {"probes-failed", 1}, {"unprocessed", 1}}));
  EXPECT_EQ(exported["byConfidence"], Json({{"high", 1}, {"low", 1}, {"medium", 1}}));
  for (const char* key : {"json", "geojson", "csv"}) {
    const fs::path path = exported[key].get<std::string>();
    // Without a destinationDir the export lands beside the result it was made from.
    EXPECT_EQ(path.parent_path(), dir_ / "saved");
    EXPECT_TRUE(path.filename().string().starts_with("area-retry-candidates-")) << path;
  }
  const Json document = Json::parse(read_all(exported["json"].get<std::string>()));
  // The document names its source by file name alone, not by the full path.
  EXPECT_EQ(document["source"]["resultFile"], fs::path(saved).filename().string());
  EXPECT_EQ(document["exportVersion"], "p6.3-retry-candidates-v1");

  // Someone else's .csv holds every stamp of the next few seconds: the whole set takes "-1".
  const fs::path out = dir_ / "retry";
  fs::create_directories(out);
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The name is stamped with the export's own time, which the test cannot know beforehand, so 4000
  // consecutive milliseconds are occupied. Writing these files and running the export must fit
  // into those four seconds, or a free stamp is found and no "-1" appears.
  for (std::int64_t millis = now; millis < now + 4000; ++millis) {
    const std::time_t seconds = millis / 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    // The milliseconds are padded to three digits by hand, since strftime has no field for them: 7
    // becomes "007" and 42 becomes "042".
    write_all(out / (std::string("area-retry-candidates-") + stamp + "-" +
                     (millis % 1000 < 10    ? "00"
                      : millis % 1000 < 100 ? "0"
                                            : "") +
                     std::to_string(millis % 1000) + ".csv"),
              "theirs");
  }
  // The leading blank in destinationDir has to be trimmed for the parent path check below to hold.
  const Json moved = value_of("export_area_retry_candidates",
                              {{"request", {{"outputPath", saved}, {"destinationDir", " " + out.string()}}}});
  for (const char* key : {"json", "geojson", "csv"}) {
    const fs::path path = moved[key].get<std::string>();
    EXPECT_EQ(path.parent_path(), out);
    // The .json and .geojson names were free, yet they take the suffix too, so the three files
    // keep one common stem.
    EXPECT_EQ(path.stem().string().substr(path.stem().string().size() - 2), "-1") << path;
    EXPECT_NE(read_all(path), "theirs");
  }
  // The 4000 files placed before plus one new set of three: nothing was replaced or removed.
  EXPECT_EQ(names_in(out).size(), 4000u + 3u);
}

TEST_F(GarvikAreas, RetryExportOfAMismatchedSummaryWritesNothing) {
  const std::string saved = save("short", dir_ / "saved")["outputPath"];
  const auto before = names_in(dir_ / "saved");
  // The count is checked against the cells: the summary says 3, but with the first cell switched
  // off only 2 still recommend a retry.
  EXPECT_EQ(error_of("export_area_retry_candidates", {{"request", {{"outputPath", saved}}}}),
            "AREA_RETRY_COUNT_MISMATCH: summary=3, actual=2");
  EXPECT_EQ(names_in(dir_ / "saved"), before);
  EXPECT_EQ(error_of("export_area_retry_candidates", {{"request", {{"destinationDir", "x"}}}}),
            "区域重试导出请求无效: missing field `outputPath`");
  // A folder given as the source is refused as invalid, naming the path.
  EXPECT_EQ(error_of("export_area_retry_candidates", {{"request", {{"outputPath", (dir_ / "saved").string()}}}}),
            "AREA_RETRY_SOURCE_INVALID: " + (dir_ / "saved").string());
}

TEST_F(GarvikAreas, SelectionExportWritesItsTableAndIdList) {
  const std::string saved = save("done", dir_ / "saved")["outputPath"];
  // Covers the cell rules of the table: the id is trimmed, a null month and an absent day become
  // empty columns, and 48.1 is written with eight decimals as 48.10000000.
  const Json row = {{"panoId", " pano-a "}, {"lat", 48.1},      {"lng", -122.5},
                    {"year", 2021},         {"month", nullptr}, {"source", "area-metadata"},
                    {"status", "success"},  {"message", ""}};
  Json blank = row;
  // An id made of blanks counts as none, so the two rows sent give a count of 1.
  blank["panoId"] = "  ";
  const Json exported =
      value_of("export_area_selection", {{"request", {{"outputPath", saved}, {"rows", {row, blank}}}}});
  EXPECT_EQ(exported["count"], 1);
  const fs::path csv = exported["csv"].get<std::string>();
  EXPECT_EQ(csv.parent_path(), dir_ / "saved");
  EXPECT_TRUE(csv.filename().string().starts_with("area-selection-")) << csv;
  EXPECT_EQ(read_all(csv),
            "panoid,lat,lng,year,month,day,source,status,message\n"
            "pano-a,48.10000000,-122.50000000,2021,,,area-metadata,success,\n");
  EXPECT_EQ(read_all(exported["txt"].get<std::string>()), "pano-a\n");

  // When no usable id remains the export is an error, not an empty table.
  EXPECT_EQ(error_of("export_area_selection", {{"request", {{"outputPath", saved}, {"rows", {blank}}}}}),
            "No panoids are available for export.");
  EXPECT_EQ(error_of("export_area_selection", {{"request", {{"outputPath", saved}}}}),
            "区域导出请求无效: missing field `rows`");
}

TEST_F(GarvikAreas, LoadAndSaveReportTheControllersAnswers) {
  const Json loaded = value_of("load_area_metadata_result", {{"jobId", "done"}, {"serverUrl", controller_->url()}});
  EXPECT_EQ(loaded["successCount"], 2);
  EXPECT_EQ(loaded["downloadTime"], 1773479102007);
  // Loading saves nothing, so the six file keys are still present but hold empty paths.
  EXPECT_EQ(loaded["files"], Json({{"errorsJson", ""},
                                   {"json", ""},
                                   {"metadataCsv", ""},
                                   {"panoidsTxt", ""},
                                   {"successJson", ""},
                                   {"summaryJson", ""}}));
  EXPECT_EQ(loaded["previewLocations"], Json::parse(R"([{"lat":10.5,"lng":20.5},{"lat":10.6,"lng":20.6}])"));
  {
    std::lock_guard lock(mutex_);
    // Loading asks for the preview view, unlike a save, which needs the whole result.
    EXPECT_EQ(targets_.back(), "/v1/area/jobs/done/result?view=preview");
  }

  // The id becomes part of the request path, so one that contains path syntax is refused.
  EXPECT_EQ(error_of("save_area_metadata_result",
                     {{"jobId", "../x"}, {"serverUrl", controller_->url()}, {"outputDir", dir_.string()}}),
            "Area job id is invalid.");
  EXPECT_EQ(error_of("load_area_metadata_result", {{"jobId", "gone"}, {"serverUrl", controller_->url()}}),
            R"(Area metadata server returned 404 Not Found: {"error":"no such job"})");
  // Both the server and the output folder are bad here and the server is reported, so the fetch
  // comes before the folder check. The last case, with a working server, reaches that check.
  const std::string unavailable = error_of(
      "save_area_metadata_result",
      {{"jobId", "done"}, {"serverUrl", "http://127.0.0.1:" + std::to_string(free_port())}, {"outputDir", "  "}});
  EXPECT_TRUE(unavailable.starts_with("Area metadata server is unavailable: ")) << unavailable;
  EXPECT_EQ(
      error_of("save_area_metadata_result", {{"jobId", "done"}, {"serverUrl", controller_->url()}, {"outputDir", " "}}),
      "Output directory is required.");
}

}  // namespace
