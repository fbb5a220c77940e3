// Mapillary jobs end to end against the loopback HTTPS fake Graph API: ids through the Graph API and the
// thumbnails, retries and final statuses, the size walk of automatic mode, and an area job through fetch.py.

#include <cstdlib>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/download_checkpoint.h"
#include "core/download_job.h"
#include "core/engine.h"
#include "core/engine_limits.h"
#include "core/image_integrity.h"
#include "core/streetview_provider.h"
#include "core/manifest_row.h"
#include "core/mapillary/download.h"
#include "core/mapillary/provider.h"
#include "core/testing/images.h"
#include "core/testing/temp_dir.h"
#include "core/wall_clock.h"
#include "platform/csv/csv.h"
#include "tests/support/fake_graph_api.h"

namespace garvik::core::mapillary {
namespace {

namespace json = platform::json;
using ::testing::HasSubstr;

constexpr const char* token = "tok-e2e";

// The full size of 4000 x 3000 sets the 4:3 shape that the thumbnails are measured against. The
// thumbnail addresses start with {base} because the server's own address is not known until it has
// started.
json::Value image_record(const std::string& id, double lon, double lat) {
  return {{"id", id},
          {"geometry", {{"type", "Point"}, {"coordinates", {lon, lat}}}},
          {"captured_at", 1600000000123},
          {"compass_angle", 12.25},
          {"is_pano", true},
          {"width", 4000},
          {"height", 3000},
          {"sequence", "seq-1"},
          {"thumb_1024_url", "{base}/thumbs/small"},
          {"thumb_2048_url", "{base}/thumbs/large"}};
}

// Each test gets its own folder, thumbnails and settings, then calls serve() when it needs the
// network. Tests either run a whole job and read its manifest, or call download() and look at the
// outcome directly.
class MapillaryJob : public garvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    // Runs first, since the files and the output path below are placed under the folder of the
    // base fixture.
    TempDirTest::SetUp();
    // The 1024 thumbnail is lower than a 4000 x 3000 image scaled to 1024 wide would be.
    put("thumbs/small.jpg", garvik::testing::jpeg_of(garvik::testing::test_image(1024, 700)));
    // At 2048 wide the full height is 2048 * 3000 / 4000 = 1536, so this thumbnail is exactly as
    // high as the record demands.
    put("thumbs/large.jpg", garvik::testing::jpeg_of(garvik::testing::test_image(2048, 1536)));
    config = default_job_config();
    config.provider = "mapillary";
    config.mapillary.access_token = token;
    config.output_dir = (dir_ / "out").string();
    config.jpeg_quality = 90;
    // No resize box by default, which shows up as 0x0 in the output folder names.
    config.resize_width.reset();
    config.resize_height.reset();
    config.workers = 3;
  }

  // The answers map an id to the replies for its successive requests: 429, 429, 200 lets the third
  // one succeed. Call this before building a client or running a job, because the variables set
  // below are what point the code at the fake.
  void serve(json::Value images, json::Value answers = json::Value::object()) {
    json::Value config_value = {{"token", token},
                                {"images", std::move(images)},
                                {"answers", std::move(answers)},
                                {"thumbs", {{"small", (dir_ / "thumbs/small.jpg").string()},
                                            {"large", (dir_ / "thumbs/large.jpg").string()}}}};
    fake = garvik::testing::FakeGraphApi::start(config_value, dir_ / "fake");
    ::setenv("GARVIK_CA_FILE", fake->ca_file().c_str(), 1);
    ::setenv("GARVIK_MAPILLARY_GRAPH_URL", fake->url().c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }

  // Ids 1001 to 1003, fetched in manual mode at size 2048.
  void serve_three_images_at_2048() {
    serve({{"1001", image_record("1001", 10.1, 50.1)},
           {"1002", image_record("1002", 10.2, 50.2)},
           {"1003", image_record("1003", 10.3, 50.3)}});
    // Manual mode names one size, so these tests do not depend on the size walk.
    config.source_size_mode = "manual";
    config.mapillary.image_size = "2048";
  }

  // One image straight through the download, with back-off waits that pass at once.
  ItemOutcome download(const std::string& id) {
    // The outcome is returned without being written, so tests that use this helper find no image
    // file or manifest row and must inspect the WriteItem or Error.
    auto client = build_http_client(5, 2, std::nullopt);
    EXPECT_TRUE(client);
    // The manual clock records each wait, which lets a test count the back-offs.
    DownloadContext context{&platform::process::process_environment(), &clock};
    return download_mapillary_image(*client, config, OutputFolder::open(config.output_dir).value(), id, {},
                                    engine.limits().encodes(), context);
  }

  // Keyed by image id, so a later row for the same id replaces the earlier one. A row that cannot
  // be parsed is left out, and the size checks in the tests then fail.
  std::map<std::string, ManifestRow> manifest_rows() {
    std::string text = read("out/download_manifest.csv");
    platform::csv::Reader reader(text);
    auto headers = reader.headers();
    std::map<std::string, ManifestRow> rows;
    platform::csv::Row record;
    while (auto more = reader.next(record)) {
      if (!*more) break;
      auto row = read_manifest_row(*headers, record);
      if (row) rows[row->panoid] = *row;
    }
    return rows;
  }

  std::unique_ptr<garvik::testing::FakeGraphApi> fake;
  platform::sync::ManualClock clock;
  JobConfig config;
  // Declared last and therefore destroyed first, while the clock and the fake server still exist.
  Engine engine{provider_list(streetview_provider(), mapillary_provider())};
};

// With no ids, no box and no token the job fails while preparing, before there is an item to
// record. It must still leave a checkpoint that names the failed stage and a run summary.
TEST_F(MapillaryJob, APreparationFailureIsTheAreaFailurePath) {
  config.mapillary.access_token.clear();
  // An empty environment keeps a token set on the developer's machine from letting the job get
  // further.
  platform::process::FixedEnvironment no_token;
  auto status = new_job_status("job-m", 0, config.output_dir, unix_millis_now());
  run_download_job(engine, {config, {}, status, {}, &no_token, &clock});
  EXPECT_EQ(status->status.state, core::JobState::failed);
  EXPECT_EQ(status->status.recent_errors,
            std::vector<std::string>{"请输入 Mapillary Token，或设置 MAPILLARY_ACCESS_TOKEN"});
  auto checkpoint = read_download_checkpoint_text(read("out/.garvik/tasks/job-m.checkpoint.json"));
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->state, "failed");
  EXPECT_EQ(checkpoint->stage, "metadata");
  EXPECT_TRUE(checkpoint->outputs.run_summary_path.has_value());
}


TEST_F(MapillaryJob, ThreeIdsWriteTheirImagesUnderTheSizeFolder) {
  serve_three_images_at_2048();
  config.naming_template = "{provider}_{source_id}.jpg";
  auto status = new_job_status("job-m", 3, config.output_dir, unix_millis_now());
  run_download_job(engine, {config, {"1001", "1002", "1003"}, status, {}});
  EXPECT_EQ(status->status.state, core::JobState::completed) << ::testing::PrintToString(status->status.recent_errors);

  auto rows = manifest_rows();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& id : {"1001", "1002", "1003"}) {
    const ManifestRow& row = rows[id];
    EXPECT_EQ(row.provider, "mapillary");
    EXPECT_EQ(row.status, "success");
    // The folder name joins the size, the resize box and the quality: 2048, 0x0 for no box, and
    // q90.
    EXPECT_EQ(row.filename, fmt::format("mapillary/2048-0x0-q90/mapillary_{}.jpg", id));
    EXPECT_EQ(row.zoom, "");
    EXPECT_EQ(row.heading, "12.25");
    // 1600000000123 is in milliseconds; the last three digits become the .123 fraction.
    EXPECT_EQ(row.captured_at, "2020-09-13T12:26:40.123+00:00");
    EXPECT_TRUE(check_image_integrity(dir_ / "out" / row.filename, 2048, 1536));
  }
}

// Images named alike keep to the rule of every job: the first recorded holds the file, the others fail naming it.
TEST_F(MapillaryJob, ImagesThatRenderOneNameNeverReplaceEachOther) {
  serve_three_images_at_2048();
  config.naming_template = "same.jpg";
  // Both settings must behave alike: overwrite does not allow one image of a job to replace
  // another.
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "keep");
    // Removes the files and the manifest of the first pass, which would otherwise count as earlier
    // output in the second.
    std::filesystem::remove_all(dir_ / "out");
    config.overwrite = overwrite;
    auto status = new_job_status("job-m", 3, config.output_dir, unix_millis_now());
    run_download_job(engine, {config, {"1001", "1002", "1003"}, status, {}});
    // Two of the three items fail, yet the job as a whole still counts as completed.
    EXPECT_EQ(status->status.state, core::JobState::completed);

    auto rows = manifest_rows();
    ASSERT_EQ(rows.size(), 3u);
    // Three workers race for the name, so the winner is read from the manifest instead of being
    // assumed.
    std::vector<std::string> holders;
    for (const auto& [id, row] : rows) {
      if (row.status == "success") holders.push_back(id);
    }
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_TRUE(check_image_integrity(dir_ / "out/mapillary/2048-0x0-q90/same.jpg", 2048, 1536));
    for (const auto& [id, row] : rows) {
      if (id == holders[0]) continue;
      EXPECT_EQ(row.status, "failed");
      EXPECT_EQ(row.filename, "");
      EXPECT_THAT(row.error, HasSubstr(fmt::format("mapillary/2048-0x0-q90/same.jpg already holds panorama {} of this job",
                                                   holders[0])));
    }
  }
}

// Covers a retry that succeeds, a retry that runs out, a final status, and a reply for another
// image. Request counts from the fake prove how often each one was asked.
TEST_F(MapillaryJob, GraphApiStatusesAreRetriedOrFinalAsTheyShouldBe) {
  serve({{"2001", image_record("2001", 1, 1)}, {"2002", image_record("2002", 1, 1)},
         {"2003", image_record("2003", 1, 1)}, {"2004", image_record("2004", 1, 1)}},
        {{"2001", {"429", "429", "200"}}, {"2002", {"429", "429", "200"}}, {"2003", {"404"}},
         {"2004", {"other-id"}}});
  // The setting counts attempts in total, not extra ones: 3 is just enough for 429, 429, 200.
  config.metadata_retries = 3;
  EXPECT_TRUE(std::holds_alternative<WriteItem>(download("2001")));
  // One attempt fewer with the same replies, so the 200 is never reached. This value also holds
  // for 2003, whose single request shows that a 404 is not tried again.
  config.metadata_retries = 2;
  auto exhausted = download("2002");
  ASSERT_TRUE(std::holds_alternative<Error>(exhausted));
  EXPECT_EQ(std::get<Error>(exhausted).message(), "Mapillary metadata HTTP 429");
  auto missing = download("2003");
  ASSERT_TRUE(std::holds_alternative<Error>(missing));
  EXPECT_EQ(std::get<Error>(missing).message(), "Mapillary metadata HTTP 404");
  auto other = download("2004");
  ASSERT_TRUE(std::holds_alternative<Error>(other));
  EXPECT_EQ(std::get<Error>(other).message(), "Mapillary 返回了不同的影像 ID");

  auto stats = fake->stats();
  EXPECT_EQ(stats["/2001"], 3);
  EXPECT_EQ(stats["/2002"], 2);
  EXPECT_EQ(stats["/2003"], 1);
  EXPECT_EQ(clock.sleeps().size(), 3u);  // two before 2001's third attempt, one before 2002's second
}

// The 4000 x 3000 image fitted into 1000 x 1000 needs 1000 x 750. The small thumbnail is only 700
// high and is refused, so the large one is fetched and scaled down to 1000 x 750.
TEST_F(MapillaryJob, AutomaticSizeMovesOnWhenTheThumbnailIsTooSmall) {
  serve({{"3001", image_record("3001", 1, 1)}});
  config.source_size_mode = "auto";
  config.resize_width = 1000;
  config.resize_height = 1000;
  config.naming_template = "{source_id}.jpg";
  auto outcome = download("3001");
  ASSERT_TRUE(std::holds_alternative<WriteItem>(outcome))
      << (std::holds_alternative<Error>(outcome) ? std::get<Error>(outcome).message() : "");
  const WriteItem& item = std::get<WriteItem>(outcome);
  // The folder carries the size that was finally used, not the first one tried.
  EXPECT_EQ(item.file_name, "mapillary/2048-1000x1000-q90/3001.jpg");
  EXPECT_EQ(item.width, 1000u);
  EXPECT_EQ(item.height, 750u);
  auto stats = fake->stats();
  // Exactly one request each: the small size really was tried, and it was not fetched again after
  // being refused.
  EXPECT_EQ(stats["/thumbs/small"], 1);
  EXPECT_EQ(stats["/thumbs/large"], 1);
}

TEST_F(MapillaryJob, AreaJobRunsTheFetchProgramAndShowsItsProgress) {
  serve({{"4001", image_record("4001", 10.01, 50.01)}, {"4002", image_record("4002", 10.02, 50.02)},
         {"4999", image_record("4999", 12.0, 52.0)}});
  ::unsetenv("GARVIK_MAPILLARY_RUNTIME");
  ::unsetenv("GARVIK_MAPILLARY_PYTHON");
  // 4001 and 4002 lie inside this box, while 4999 at 12.0, 52.0 lies outside and must not appear
  // in the manifest.
  config.mapillary.bbox = Bbox{10.0, 50.0, 10.1, 50.1};
  config.naming_template = "{source_id}.jpg";
  auto status = new_job_status("job-area", 0, config.output_dir, unix_millis_now());
  std::atomic<bool> done = false, saw_progress = false;
  // Polls from a second thread because the job call blocks until the end, when the active stage
  // can no longer be seen. It must start before the job does.
  std::jthread watcher([&] {
    while (!done) {
      {
        // The job changes the status while this thread reads it, so the stage list is only touched
        // under the mutex.
        std::lock_guard lock(status->mutex);
        const auto& stages = status->status.stage_progress;
        if (stages.size() == 1 && stages[0].label == "Mapillary 元信息" && stages[0].state == "active") saw_progress = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  run_download_job(engine, {config, {}, status, {}});
  // Has to be set before the join, or the watcher would loop for ever.
  done = true;
  watcher.join();
  EXPECT_TRUE(saw_progress);
  EXPECT_EQ(status->status.state, core::JobState::completed) << ::testing::PrintToString(status->status.recent_errors);
  auto rows = manifest_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["4001"].filename, "mapillary/2048-0x0-q90/4001.jpg");
  EXPECT_EQ(rows["4002"].status, "success");
}

}  // namespace
}  // namespace garvik::core::mapillary
