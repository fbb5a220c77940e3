// Download jobs driven through garvik's command interface, as the front end (or curl) drives them: the program
// runs against a fake Street View server on loopback.

#include <nlohmann/json.hpp>

#include "tests/e2e/program.h"
#include "tests/support/fake_streetview.h"

namespace {

using namespace garvik::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using garvik::testing::FakePanorama;
using garvik::testing::FakeStreetView;
using garvik::testing::Fault;
using Json = nlohmann::json;

// Runs download jobs end to end: the fixture starts a loopback Street View server, then a garvik
// process whose URL templates point at it, and the tests check both the JSON answers and the files
// left in the test's directory. A test builds a config, hands it to start_download, keeps the
// returned job id and polls with it until a final state before it reads the output. Retry and
// resume answer with a new job id that needs its own wait. Jobs within one test share the output
// folder, so a later job meets the files and manifest of an earlier one.
class GarvikJobs : public GarvikCommands {
 protected:
  void SetUp() override {
    GarvikCommands::SetUp();
    // The fake server has to be up first, because its URL templates are passed to the program as
    // environment variables when it starts.
    fake_ = FakeStreetView::start();
    // The user's folders are the test's own, so nothing lands in the real data folder.
    start({}, {{"GARVIK_PHOTO_META_URL_TEMPLATE", fake_->metadata_url_template()},
               {"GARVIK_TILE_URL_TEMPLATE", fake_->tile_url_template()},
               {"HOME", (dir_ / "home").string()},
               {"XDG_DATA_HOME", (dir_ / "data").string()}});
  }
  void TearDown() override {
    // The base class tears down while the fake server still exists, so requests made until then
    // still have somewhere to go.
    GarvikCommands::TearDown();
    fake_.reset();
  }

  // Ids are separated by newlines. Each call names the same output folder, which lets retry,
  // resume and verify find what an earlier job left there. The naming template makes PanoAAAAAAA
  // end up as out/PanoAAAAAAA.jpg, the path the tests look for.
  Json config(const std::string& ids) const {
    return {{"provider", "google"}, {"inputPaths", Json::array()}, {"inlinePanoids", ids},
            {"outputDir", (dir_ / "out").string()}, {"zoom", 1}, {"resizeWidth", nullptr},
            {"resizeHeight", nullptr}, {"workers", 3}, {"overwrite", false}, {"metadataRetries", 1},
            {"tileRetries", 1}, {"requestTimeoutSecs", 10}, {"jpegQuality", 90}, {"namingTemplate", "{panoid}"}};
  }

  // Polls the job once every few milliseconds until it reports a final state.
  Json await_end(const std::string& job_id) {
    // Declared outside the lambda so that the last snapshot survives the polling, both for the
    // failure message and for the caller.
    Json status;
    const bool ended = await(
        [&] {
          status = value_of("get_job_snapshot", {{"jobId", job_id}});
          // A snapshot without a state reads as not final, and so does "cancelling", so polling
          // goes on through both.
          const std::string state = status.value("state", "");
          return state == "completed" || state == "cancelled" || state == "failed";
        },
        30s);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    // After a timeout the caller still gets the last snapshot, and its own check of the state
    // fails too.
    EXPECT_TRUE(ended) << status.dump();
    return status;
  }

  // Tests also reach it directly, to script faults, count metadata requests and learn its address.
  std::unique_ptr<FakeStreetView> fake_;
};

TEST_F(GarvikJobs, JobRunsToCompletionThenItsFailuresAreRetriedVerifiedAndPreviewed) {
  // The fake serves the first two ids and has no panorama for the third, which gives success 2 and
  // noStreetview 1 below.
  const Json first = config("PanoAAAAAAA\nPanoBBBBBBB\nmissingCCCC");
  const Json preview = value_of("preflight_download", {{"config", first}});
  EXPECT_EQ(preview["sourceCount"], 3) << preview.dump();
  EXPECT_EQ(preview["canStart"], true);

  const Json job = value_of("start_download", {{"config", first}});
  // Checked before await_end, whose std::string parameter makes the JSON library throw if the
  // answer is not a string.
  ASSERT_TRUE(job.is_string()) << job.dump();
  Json done = await_end(job);
  EXPECT_EQ(done["state"], "completed");
  EXPECT_EQ(done["success"], 2);
  EXPECT_EQ(done["noStreetview"], 1);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "out/PanoAAAAAAA.jpg"));

  // The only failure is a missing panorama, not a tile error, so this filter selects nothing and
  // the command reports an error instead of starting an empty job.
  EXPECT_EQ(error_of("retry_failed", {{"config", first}, {"jobId", job}, {"retryCategories", {"tile_error"}}}),
            "No failed panoids matched the selected retry filters.");
  // A retryCategories value that is not a list does not narrow the retry: the new job's total is
  // 1, the one failure among three ids, and the two successes are left out.
  const Json retry = value_of("retry_failed", {{"config", first}, {"jobId", job}, {"retryCategories", "ignored"}});
  ASSERT_TRUE(retry.is_string());
  EXPECT_NE(retry, job);
  Json retried = await_end(retry);
  EXPECT_EQ(retried["total"], 1);
  EXPECT_EQ(retried["noStreetview"], 1);

  // The two leading spaces check that the path is trimmed. The report is written beside the
  // manifest.
  const Json report = value_of("verify_output", {{"manifestPath", "  " + (dir_ / "out/download_manifest.csv").string()}});
  EXPECT_TRUE(report.is_object()) << report.dump();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "out/download_verification_report.json"));

  const Json image = value_of("read_preview_image", {{"path", (dir_ / "out/PanoAAAAAAA.jpg").string()}});
  ASSERT_TRUE(image.is_string());
  // JPEG data starts with the bytes FF D8 FF, which are "/9j/" in base64, so the prefix proves the
  // payload as well as the declared type.
  EXPECT_TRUE(image.get<std::string>().starts_with("data:image/jpeg;base64,/9j/")) << image.get<std::string>().substr(0, 40);
  const fs::path huge = dir_ / "huge.png";
  // resize_file needs an existing file, so an empty one is created first.
  std::ofstream(huge).close();
  // 25 MiB is 26,214,400 bytes, so this is one byte over. The file holds no real image, yet the
  // error is about its size.
  fs::resize_file(huge, 26'214'401);  // sparse: nothing is written
  EXPECT_EQ(error_of("read_preview_image", {{"path", huge.string()}}), "Preview image is too large.");

  EXPECT_EQ(error_of("get_job_snapshot", {{"jobId", "no-such-job"}}), "Job was not found.");
}

TEST_F(GarvikJobs, CancelledJobPassesThroughCancellingAndIsResumed) {
  // The stall keeps the job running long enough to be cancelled. The resumed job asks for the same
  // panorama later and does get it.
  fake_->script_metadata("PanoStalled", {Fault::stall_for(20s)});
  const Json settings = config("PanoAAAAAAA\nPanoStalled");
  const Json job = value_of("start_download", {{"config", settings}});
  ASSERT_TRUE(job.is_string());
  // Without this wait the cancel could arrive before the job has reached the stalled request.
  ASSERT_TRUE(await([&] { return fake_->metadata_requests("PanoStalled") > 0; }));

  // The command answers null and does not report how the cancel went; that is read from the
  // snapshots.
  EXPECT_EQ(value_of("cancel_job", {{"jobId", job}}), Json());
  // Both states are accepted because the job may finish cancelling between the two commands.
  const std::string right_after = value_of("get_job_snapshot", {{"jobId", job}}).value("state", "");
  EXPECT_TRUE(right_after == "cancelling" || right_after == "cancelled") << right_after;
  Json cancelled = await_end(job);
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_TRUE(cancelled["cancellingStartedAtMillis"].is_number()) << cancelled.dump();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "out/download_manifest.csv"));

  // The output folder is the same but the ids differ, so the checkpoint is matched on the input
  // too.
  EXPECT_EQ(error_of("resume_download", {{"config", config("PanoBBBBBBB")}}),
            "No resumable checkpoint was found for this input and output directory.");
  const Json resumed = value_of("resume_download", {{"config", settings}});
  ASSERT_TRUE(resumed.is_string());
  EXPECT_NE(resumed, job);
  Json done = await_end(resumed);
  EXPECT_EQ(done["state"], "completed");
  // PanoAAAAAAA may or may not have been saved before the cancel, so the split is left open: 2 + 0
  // and 1 + 1 both pass.
  EXPECT_EQ(done["success"].get<int>() + done["exists"].get<int>(), 2) << done.dump();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "out/PanoStalled.jpg"));
}

// Spells out each list as an explicit empty array, since bare braces would not give one. Tests
// overwrite just the fields they need.
Json empty_diagnostics_request() {
  return {{"jobs", Json::array()},
          {"recentErrors", Json::array()},
          {"files", {{"logs", Json::array()}, {"manifests", Json::array()}, {"checkpoints", Json::array()},
                     {"runSummaries", Json::array()}, {"failedLists", Json::array()}}},
          {"hiddenServerUrls", Json::array()},
          {"uiContext", nullptr}};
}

TEST_F(GarvikJobs, ProjectDownloadIsPreparedRunFromItsInputFileAndRecorded) {
  // Takes the request by value, so the token can be added without touching the caller's JSON.
  const auto metadata = [&](Json request) {
    request["accessToken"] = "";
    return value_of("metadata_request", {{"request", request}});
  };
  const Json created = metadata({{"action", "session_create"}, {"kind", "project"}, {"name", "Run"},
                                 {"parentDir", (dir_ / "projects").string()}, {"provider", "google"}});
  const std::string folder = created.value("workspaceDir", "");
  // Three rows but two distinct ids: the repeated PanoAAAAAAA counts once, hence success 2 at the
  // end.
  write_all(dir_ / "ids.csv", "panoid,lat,lng\nPanoAAAAAAA,47.1,8.5\nPanoBBBBBBB,47.2,8.6\nPanoAAAAAAA,47.1,8.5\n");
  metadata({{"action", "session_import"}, {"workspaceDir", folder}, {"inputPaths", {(dir_ / "ids.csv").string()}}});

  // No inline ids, so what the job downloads comes from the input file that the prepare step
  // names.
  Json settings = config("");
  const Json prepared = metadata({{"action", "session_prepare_download"}, {"workspaceDir", folder},
                                  {"downloadId", nullptr}, {"revision", "raw"}, {"name", "run 1"},
                                  {"mode", "local"}, {"serverUrl", ""}, {"config", settings}});
  const Json download = prepared["download"];
  ASSERT_TRUE(download["inputPath"].is_string()) << prepared.dump();
  EXPECT_TRUE(download["metadataFile"].is_null());
  settings["inputPaths"] = {download["inputPath"]};
  settings["outputDir"] = download["outputDir"];
  const Json job = value_of("start_download", {{"config", settings}});
  ASSERT_TRUE(job.is_string()) << job.dump();
  // Ties the job id to the prepared download while the job runs. The closing record leaves the id
  // out, and the entry must still have it.
  metadata({{"action", "session_record_download"}, {"workspaceDir", folder}, {"downloadId", download["id"]},
            {"jobId", job}, {"state", "running"}, {"mode", "local"}, {"serverUrl", ""}});
  const Json done = await_end(job);
  ASSERT_EQ(done["state"], "completed") << done.dump();
  EXPECT_EQ(done["success"], 2);

  // Sends only the new state and the final snapshot; fields recorded earlier are kept.
  const Json recorded = metadata({{"action", "session_record_download"}, {"workspaceDir", folder},
                                  {"downloadId", download["id"]}, {"state", "completed"}, {"snapshot", done}});
  const Json entry = recorded["manifest"]["downloads"][0];
  EXPECT_EQ(entry["state"], "completed") << entry.dump();
  EXPECT_EQ(entry["jobId"], job);
  EXPECT_EQ(entry["snapshot"]["success"], 2);
  EXPECT_TRUE(fs::exists(fs::path(download["outputDir"].get<std::string>()) / "download_manifest.csv"));
}

TEST_F(GarvikJobs, DiagnosticsBundleWithoutJobs) {
  // With no request argument the value is read as null and refused, and the check below shows that
  // no diagnostics folder is created for it.
  EXPECT_EQ(error_of("export_diagnostics_bundle", Json::object()),
            "诊断导出请求无效: invalid type: null, expected struct DiagnosticsExportRequest");
  EXPECT_FALSE(fs::exists(dir_ / "data/Garvik/diagnostics"));

  const Json reply = value_of("export_diagnostics_bundle", {{"request", empty_diagnostics_request()}});
  EXPECT_EQ(reply["summary"], "Garvik diagnostics 0.4.2 | jobs: 0 | errors: 0 | redaction: none");
  const std::string path = reply.value("path", "");
  // The folder follows from XDG_DATA_HOME as set in SetUp. Only the start of the file name is
  // compared.
  EXPECT_TRUE(path.starts_with((dir_ / "data/Garvik/diagnostics/garvik-diagnostics-").string())) << path;
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(GarvikJobs, DiagnosticsBundleCarriesTheJobsFactsAndHidesTheServer) {
  const Json job = value_of("start_download", {{"config", config("PanoAAAAAAA\nmissingCCCC")}});
  ASSERT_TRUE(job.is_string());
  ASSERT_EQ(await_end(job)["state"], "completed");

  // The fake server's address stands for a controller the user wants hidden.
  const std::string server = fake_->url();
  Json request = empty_diagnostics_request();
  // The address is listed as hidden and also planted in an error message and in the UI context, so
  // redaction has to work in more than one place.
  request["hiddenServerUrls"] = {server};
  request["recentErrors"] = {{{"source", "service"}, {"message", "no answer from " + server + "/health"}}};
  request["uiContext"] = {{"activeView", "download"}, {"controller", server}};
  const Json reply = value_of("export_diagnostics_bundle", {{"request", request}});
  const std::string summary = reply.value("summary", "");
  // Only the two ends of the summary are compared; the wording between them is left open.
  EXPECT_TRUE(summary.starts_with("Garvik diagnostics 0.4.2 | jobs: 1 | errors: 1 | ")) << summary;
  EXPECT_TRUE(summary.ends_with("applied")) << summary;
  EXPECT_EQ(reply["redaction"]["rules"], Json({"hiddenServerUrl"}));

  const std::string text = read_all(reply.value("path", ""));
  // Searches the raw text rather than chosen fields, so a leak anywhere in the bundle fails the
  // test.
  EXPECT_EQ(text.find(server), std::string::npos) << text;
  const Json bundle = Json::parse(text)["bundle"];
  EXPECT_EQ(bundle["redaction"], reply["redaction"]);
  EXPECT_EQ(bundle["jobs"][0]["jobId"], job);
  EXPECT_EQ(bundle["jobs"][0]["state"], "completed");
  EXPECT_EQ(bundle["jobs"][0]["success"], 1);
  EXPECT_EQ(bundle["jobs"][0]["checkpointPathPresent"], true);
  // The request sent empty lists for jobs and files, so these entries were added by the program
  // from its own job.
  const Json& manifest = bundle["files"]["manifests"][0];
  EXPECT_EQ(manifest["label"], job.get<std::string>() + " manifest");
  EXPECT_EQ(manifest["pathHint"], (dir_ / "out/download_manifest.csv").string());
  EXPECT_GT(manifest["sizeBytes"].get<int>(), 0);
  EXPECT_EQ(bundle["files"]["runSummaries"][0]["pathHint"], (dir_ / "out/download_run_summary.json").string());
  // Only the address is replaced; the path after it stays readable.
  EXPECT_EQ(bundle["recentErrors"][0]["message"], "no answer from [REDACTED]/health");
}

TEST_F(GarvikJobs, FinishedDownloadIsBrowsedAsADatasetAndItsSelectionExported) {
  const Json job = value_of("start_download", {{"config", config("PanoAAAAAAA\nPanoBBBBBBB\nmissingCCCC")}});
  ASSERT_TRUE(job.is_string()) << job.dump();
  ASSERT_EQ(await_end(job)["state"], "completed");
  const std::string manifest = (dir_ / "out/download_manifest.csv").string();
  const Json all = {{"query", ""}, {"status", "all"}, {"depthMapStatus", ""}, {"missingOnly", false}};
  // Sends a leading space and zeros for page and size on purpose. The answer must show the trimmed
  // path, page 1 and size 25.
  auto browse = [&](Json filter) {
    return value_of("browse_dataset_manifest",
                    {{"request", {{"manifestPath", " " + manifest}, {"filter", filter}, {"page", 0}, {"pageSize", 0}}}});
  };

  Json page = browse(all);
  EXPECT_EQ(page["manifestPath"], manifest);
  EXPECT_EQ(page["runSummaryPath"], (dir_ / "out/download_run_summary.json").string());
  EXPECT_EQ(page["totalRows"], 3);
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["pageSize"], 25);
  EXPECT_EQ(page["counts"]["success"], 2);
  EXPECT_EQ(page["counts"]["noStreetview"], 1);
  // The id without a panorama has no file either, but it is not counted as missing, because no
  // file was expected for it.
  EXPECT_EQ(page["counts"]["missingFiles"], 0);
  ASSERT_EQ(page["rows"].size(), 3u) << page.dump();
  for (const Json& row : page["rows"]) {
    if (row["status"] != "success") continue;
    EXPECT_EQ(row["exists"], true) << row.dump();
    EXPECT_EQ(row["actualWidth"], row["expectedWidth"]) << row.dump();
  }

  // The manifest still says success for this row, so the count of 1 below can only come from
  // looking at the disk when browsing.
  fs::remove(dir_ / "out/PanoBBBBBBB.jpg");
  Json missing = all;
  missing["missingOnly"] = true;
  page = browse(missing);
  EXPECT_EQ(page["counts"]["missingFiles"], 1);
  ASSERT_EQ(page["rows"].size(), 1u);
  EXPECT_EQ(page["rows"][0]["panoid"], "PanoBBBBBBB");

  Json failed = all;
  // "failed" also covers the row counted as noStreetview, which is why exactly missingCCCC is
  // exported.
  failed["status"] = "failed";
  const Json exported = value_of(
      "export_dataset_selection",
      {{"request", {{"manifestPath", manifest}, {"filter", failed}, {"destinationPath", (dir_ / "sel.data").string()}}}});
  // The extension of sel.data is replaced, giving one .csv and one .txt beside each other.
  EXPECT_EQ(exported, Json({{"count", 1}, {"csv", (dir_ / "sel.csv").string()}, {"txt", (dir_ / "sel.txt").string()}}));
  EXPECT_EQ(read_all(dir_ / "sel.txt"), "missingCCCC\n");

  // Exporting onto the manifest would destroy the job's record, so the bytes are compared before
  // and after the refusal.
  const std::string before = read_all(manifest);
  EXPECT_EQ(error_of("export_dataset_selection",
                     {{"request", {{"manifestPath", manifest}, {"filter", all}, {"destinationPath", manifest}}}}),
            "Export path would replace a job file: " + manifest);
  EXPECT_EQ(read_all(manifest), before);
  // A page size of 0 gets the default, but leaving the field out is an error.
  EXPECT_EQ(error_of("browse_dataset_manifest", {{"request", {{"manifestPath", manifest}, {"filter", all}, {"page", 1}}}}),
            "数据集浏览请求无效: missing field `pageSize`");
}

}  // namespace
