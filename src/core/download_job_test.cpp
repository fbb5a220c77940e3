#include "core/download_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine.h"
#include "core/engine_limits.h"
#include "core/streetview_provider.h"
#include "core/existing_outputs.h"
#include "core/image_integrity.h"
#include "core/job_preview_builder.h"
#include "core/manifest_files.h"
#include "core/manifest_rows.h"
#include "core/name_claims.h"
#include "core/output_folder.h"
#include "core/testing/images.h"
#include "core/testing/temp_dir.h"
#include "platform/csv/csv.h"
#include "platform/fs/file.h"
#include "platform/fs/folder_handle.h"
#include "platform/fs/publish_rename.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/process/child.h"
#include "platform/process/child_process.h"
#include "tests/support/fake_streetview.h"
#include "tests/support/image_folder_hash.h"

namespace garvik::core {
namespace {

using garvik::testing::FakePanorama;
using garvik::testing::FakeStreetView;
using garvik::testing::Fault;

class DownloadJob : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fake = FakeStreetView::start();
    environment = fake->environment();
    for (auto id : {"PanoAAAAAAA", "PanoBBBBBBB", "PanoCCCCCCC", "PanoTileBad"}) fake->add(FakePanorama{.panoid = id});
    fake->script_metadata("PanoMissing", {Fault::http(404)}, true);
    fake->script_tile("PanoTileBad", 1, 1, 0, {Fault::http(404)}, true);
    config = default_job_config();
    config.output_dir = (dir_ / "out").string();
    config.zoom = 1;
    config.resize_width.reset();
    config.resize_height.reset();
    config.metadata_retries = 2;
    config.tile_retries = 2;
    config.naming_template = "{panoid}_z{zoom}.jpg";
    config.workers = 3;
  }

  SharedJobStatus run(std::vector<std::string> ids, platform::sync::CancelFlag cancel = {}) {
    auto status = new_job_status("job-1", ids.size(), config.output_dir, clock.unix_millis());
    run_download_job(engine,
                     {config, std::move(ids), status, cancel, &environment, &clock, probe, stage_probe, place_probe});
    return status;
  }

  std::unique_ptr<FakeStreetView> fake;
  platform::process::FixedEnvironment environment;
  Engine engine{provider_list(streetview_provider())};
  platform::sync::ManualClock clock;
  JobConfig config;
  CommitProbe probe;
  std::function<void(JobStage)> stage_probe;
  OutputFolder::PlaceProbe place_probe;
};

TEST_F(DownloadJob, RunsEveryItemAndWritesTheJobFiles) {
  put("out/PanoCCCCCCC_z1.jpg", testing::jpeg_of(testing::test_image(1024, 512)));  // already there
  auto status = run({"PanoAAAAAAA", "PanoBBBBBBB", "PanoCCCCCCC", "PanoMissing", "PanoTileBad"});
  const JobStatus& s = status->status;
  EXPECT_EQ(s.state, JobState::completed);
  EXPECT_EQ(s.stage, JobStage::done);
  EXPECT_EQ(s.total, 5u);
  EXPECT_EQ(s.completed, 5u);
  EXPECT_EQ(s.success, 2u);
  EXPECT_EQ(s.exists, 1u);
  EXPECT_EQ(s.no_streetview, 1u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.in_flight_workers, 0u);
  EXPECT_TRUE(s.finished_at_millis.has_value());
  EXPECT_EQ(s.stage_progress.back().state, "completed");
  EXPECT_EQ(s.manifest_path, (dir_ / "out/download_manifest.csv").string());
  EXPECT_EQ(fake->metadata_requests("PanoMissing"), 1u);

  auto image = check_image_integrity(dir_ / "out/PanoAAAAAAA_z1.jpg", 1024, 512);
  EXPECT_TRUE(image) << (image ? "" : image.error().message());
  // Items finish in parallel, so the list follows their finishing order, which the test does not fix.
  const std::string failed = read("out/failed_panoids.txt");
  EXPECT_TRUE(failed == "PanoMissing\nPanoTileBad\n" || failed == "PanoTileBad\nPanoMissing\n") << failed;
  EXPECT_NE(read("out/failed_retries.json").find("\"message\": \"tile x=1 y=0 failed: HTTP 404 Not Found\""),
            std::string::npos);
  auto summary = platform::json::parse_value(read("out/download_run_summary.json"));
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["status"], "completed");
  EXPECT_EQ((*summary)["counts"]["rows"], 5);
  auto checkpoint = read_download_checkpoint_text(read("out/.garvik/tasks/job-1.checkpoint.json"));
  ASSERT_TRUE(checkpoint) << checkpoint.error().message();
  EXPECT_EQ(checkpoint->stage, "done");
  EXPECT_EQ(checkpoint->state, "completed");
  EXPECT_EQ(checkpoint->skipped_existing, std::vector<std::string>{"PanoCCCCCCC"});
  EXPECT_EQ(checkpoint->outputs.manifest_path, (dir_ / "out/download_manifest.csv").string());
  EXPECT_LE(fake->max_in_flight(), 3u * 8u);
}

TEST_F(DownloadJob, RecordFilesThatCannotBeWrittenAreReportedAndTheJobStillCompletes) {
  // A folder where a record file belongs makes its write fail, as a full or read-only disk would.
  // (A folder at the manifest's own name refuses the whole job: see the record places below.)
  const std::string names[] = {"failed_panoids.txt", "failed_retries.json", "download_run_summary.json",
                               ".garvik/tasks/job-1.checkpoint.json"};
  for (const auto& name : names) std::filesystem::create_directories(dir_ / "out" / name);
  auto status = run({"PanoAAAAAAA", "PanoMissing"});
  EXPECT_EQ(status->status.state, JobState::completed);
  const auto& errors = status->status.recent_errors;
  for (const auto& name : names) {
    const std::string start = "failed to write " + (dir_ / "out" / name).string() + ": ";
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [&](const std::string& e) { return e.starts_with(start); }), 1)
        << name;
  }
  // The status names each file that was not written, and a path only for a file that was.
  const RecordFile files[] = {RecordFile::failed_list, RecordFile::failed_retries, RecordFile::run_summary,
                              RecordFile::checkpoint};
  const auto& record_errors = status->status.record_errors;
  ASSERT_EQ(record_errors.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(record_errors[i].file, files[i]);
    EXPECT_EQ(record_errors[i].path, (dir_ / "out" / names[i]).string());
    EXPECT_FALSE(record_errors[i].reason.empty());
  }
  EXPECT_FALSE(status->status.failed_list_path);
  EXPECT_FALSE(status->status.failed_retry_path);
  EXPECT_EQ(status->status.manifest_path, (dir_ / "out/download_manifest.csv").string());
  auto value = platform::json::to_value(status->status);
  EXPECT_EQ(value["recordErrors"][0]["file"], "failedList");
  EXPECT_EQ(value["recordErrors"][3]["file"], "checkpoint");
}

// A manifest this run could not write (here its temporary is swapped for another file just before it lands) is not
// the run's: the status, the run summary and the checkpoint name no manifest, and the status says why.
TEST_F(DownloadJob, AManifestNotWrittenIsNotNamedAsTheRunsAndTheStatusSaysWhy) {
  run({"PanoAAAAAAA"});
  const std::string earlier = read("out/download_manifest.csv");
  platform::fs::RecordFileWriter::set_publish_probe([&](int folder, const std::string& temp, const std::string& name) {
    if (name != "download_manifest.csv") return;
    ASSERT_EQ(::renameat(folder, temp.c_str(), folder, "aside"), 0);
    const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  });
  auto status = run({"PanoAAAAAAA", "PanoBBBBBBB"});
  platform::fs::RecordFileWriter::set_publish_probe({});
  EXPECT_EQ(status->status.state, JobState::completed);
  EXPECT_EQ(status->status.success, 1u);
  EXPECT_EQ(read("out/download_manifest.csv"), earlier);
  EXPECT_FALSE(status->status.manifest_path);
  ASSERT_EQ(status->status.record_errors.size(), 1u);
  const RecordFileError& error = status->status.record_errors[0];
  EXPECT_EQ(error.file, RecordFile::manifest);
  EXPECT_EQ(error.path, (dir_ / "out/download_manifest.csv").string());
  EXPECT_NE(error.reason.find("was replaced by another file"), std::string::npos) << error.reason;
  auto summary = platform::json::parse_value(read("out/download_run_summary.json"));
  ASSERT_TRUE(summary);
  EXPECT_TRUE((*summary)["outputs"]["manifestCsv"].is_null());
  auto checkpoint = read_download_checkpoint_text(read("out/.garvik/tasks/job-1.checkpoint.json"));
  ASSERT_TRUE(checkpoint) << checkpoint.error().message();
  EXPECT_FALSE(checkpoint->outputs.manifest_path);
}

// A failed job's reason is the last error it lists, after any record file it could not write, so whoever reads the
// state (garvik-tui's closing line, say) tells why the job failed rather than a side effect of it.
TEST_F(DownloadJob, AFailedJobsLastErrorIsWhyItFailed) {
  std::filesystem::create_directories(dir_ / "out/download_run_summary.json");
  probe = [](CommitPoint point, std::string_view) {
    if (point == CommitPoint::committed) throw std::runtime_error("disk gone");
  };
  auto status = run({"PanoAAAAAAA"});
  EXPECT_EQ(status->status.state, JobState::failed);
  const auto& errors = status->status.recent_errors;
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("failed to write " + (dir_ / "out/download_run_summary.json").string())) << errors[0];
  EXPECT_EQ(errors[1], "write pipeline failed: disk gone");
}

// A process that has ended, whose id names the temporary files it left.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// The manifest's rows as a reader of the manifest sees them.
std::vector<ManifestCheckRow> manifest_rows(const std::string& text) {
  platform::csv::Reader reader(text, {.has_headers = true, .flexible = false, .trim = false});
  auto headers = reader.headers();
  EXPECT_TRUE(headers);
  std::vector<ManifestCheckRow> rows;
  platform::csv::Row record;
  while (headers && reader.next(record).value_or(false)) {
    auto row = read_manifest_check_row(*headers, record);
    EXPECT_TRUE(row);
    if (row) rows.push_back(std::move(*row));
  }
  return rows;
}

// Every regular file under the folder apart from the job's own records, relative to it.
std::vector<std::string> written_images(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string relative = std::filesystem::relative(entry.path(), folder).string();
    if (entry.is_regular_file() && !relative.starts_with(".garvik") && !relative.starts_with("download_") &&
        !relative.starts_with("failed_")) {
      found.push_back(relative);
    }
  }
  return found;
}

TEST_F(DownloadJob, TheManifestRowNamesTheFileThatWasWritten) {
  using namespace std::string_literals;
  struct Case {
    std::string name_template;
    std::string file;  // empty: nothing may be written and the row fails
  };
  const Case cases[] = {
      {"{panoid}\0.jpg"s, ""},
      {"{panoid}.jpg\0"s, ""},
      {"\0/{panoid}"s, ""},
      {"{panoid}\n\r\t\x01.jpg", "PanoAAAAAAA\n\r\t\x01.jpg"},
      {"a\\b/{panoid}", "a/b/PanoAAAAAAA.jpg"},
      {"/abs//{panoid}/", "abs/PanoAAAAAAA/.jpg"},
      {"../{panoid}..jpg", "_/PanoAAAAAAA_jpg"},
      {"./ {panoid} .JPEG", "PanoAAAAAAA .JPEG"},
      {"\"{panoid}\",x.jpg", "_PanoAAAAAAA_,x.jpg"},
      {"é/{panoid}", "é/PanoAAAAAAA.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name_template));
    std::filesystem::remove_all(dir_ / "out");
    config.naming_template = c.name_template;
    auto status = run({"PanoAAAAAAA"});
    ASSERT_EQ(status->status.state, JobState::completed);
    auto rows = manifest_rows(read("out/download_manifest.csv"));
    ASSERT_EQ(rows.size(), 1u);
    if (c.file.empty()) {
      EXPECT_EQ(rows[0].status, "failed");
      EXPECT_EQ(status->status.recent_errors, std::vector<std::string>{"PanoAAAAAAA: Path contains a NUL character"});
      EXPECT_EQ(written_images(dir_ / "out"), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(rows[0].status, "success");
    EXPECT_EQ(rows[0].filename, c.file);
    EXPECT_TRUE(check_image_integrity(dir_ / "out" / rows[0].filename, 1024, 512));
    EXPECT_EQ(written_images(dir_ / "out"), std::vector<std::string>{std::filesystem::path(c.file).lexically_normal().string()});
  }
}

// The longest name a template may render leaves room for the depth map's files and for every temporary written
// beside them: all are written, and no temporary is left.
TEST_F(DownloadJob, TheLongestNameATemplateMayRenderIsWrittenWithItsDepthMap) {
  const std::string stem = std::string(230, 'x') + "PanoAAAAAAA";
  config.naming_template = std::string(230, 'x') + "{panoid}.jpg";
  config.save_depth_maps = true;
  auto status = run({"PanoAAAAAAA"});
  ASSERT_EQ(status->status.success, 1u) << ::testing::PrintToString(status->status.recent_errors);
  auto written = written_images(dir_ / "out");
  std::ranges::sort(written);
  EXPECT_EQ(written, (std::vector<std::string>{stem + ".depthmap.json", stem + ".depthmap.png", stem + ".jpg"}));
  EXPECT_EQ((stem + ".jpg").size(), 245u);
}

// Panoramas of one size each, so a file tells whose image it holds.
std::vector<std::string> add_panoramas_of_distinct_widths(FakeStreetView& fake, std::string_view prefix, int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    FakePanorama panorama{.panoid = fmt::format("{}{}", prefix, char('A' + i))};
    panorama.levels[1] = {1024u - 64u * static_cast<std::uint32_t>(i), 512};
    fake.add(panorama);
    ids.push_back(panorama.panoid);
  }
  return ids;
}

std::string shared_file_error(std::string_view file, std::string_view holder, bool of_this_job = true) {
  return fmt::format(
      "{} already holds panorama {} {}; it was not replaced (put {{panoid}} in the naming template so that each "
      "panorama gets its own file)",
      file, holder, of_this_job ? "of this job" : "of an earlier run into this folder");
}

// What the manifest says must be what is on disk: every success or exists row names a file that holds an image of
// the row's size, and no two such rows name one file. Returns the holder of each file.
std::map<std::string, std::string> check_rows_against_disk(const std::filesystem::path& out) {
  std::map<std::string, std::string> holders;
  for (const auto& row : manifest_rows(platform::fs::read_file(out / "download_manifest.csv").value_or(""))) {
    if (row.status != "success" && row.status != "exists") continue;
    EXPECT_TRUE(holders.emplace(row.filename, row.panoid).second) << row.filename << " is claimed twice";
    auto image = check_image_integrity(out / row.filename, std::stoul(row.width), std::stoul(row.height));
    EXPECT_TRUE(image) << row.panoid << ": " << (image ? "" : image.error().message());
  }
  return holders;
}

TEST_F(DownloadJob, PanoramasThatRenderOneNameNeverReplaceEachOther) {
  const auto ids = add_panoramas_of_distinct_widths(*fake, "PanoShared", 4);
  struct Case {
    std::string name_template, file;
    bool overwrite;
  };
  const Case cases[] = {
      {"same.jpg", "same.jpg", false},
      {"same.jpg", "same.jpg", true},
      {"{year}-{month}.jpg", "2021-05.jpg", false},
      {"{year}-{month}.jpg", "2021-05.jpg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_template + (c.overwrite ? " with overwrite" : ""));
    std::filesystem::remove_all(dir_ / "out");
    config.naming_template = c.name_template;
    config.overwrite = c.overwrite;
    auto status = run(ids);
    ASSERT_EQ(status->status.state, JobState::completed);
    EXPECT_EQ(status->status.success, 1u);
    EXPECT_EQ(status->status.failed, 3u);

    const auto holders = check_rows_against_disk(dir_ / "out");
    ASSERT_EQ(holders.size(), 1u);
    ASSERT_EQ(holders.begin()->first, c.file);
    const std::string& holder = holders.begin()->second;
    std::vector<std::string> refused;
    for (const auto& row : manifest_rows(read("out/download_manifest.csv"))) {
      if (row.panoid == holder) continue;
      EXPECT_EQ(row.status, "failed");
      EXPECT_EQ(row.filename, "");
      refused.push_back(row.panoid);
    }
    EXPECT_EQ(refused.size(), 3u);
    const std::string retries = read("out/failed_retries.json");
    for (const auto& id : refused) {
      EXPECT_NE(read("out/failed_panoids.txt").find(id + "\n"), std::string::npos) << id;
      EXPECT_NE(retries.find(shared_file_error(c.file, holder)), std::string::npos) << retries;
    }
    EXPECT_EQ(written_images(dir_ / "out"), std::vector<std::string>{c.file});
  }
}

// A later run into the same folder never takes a file another panorama holds, overwrite or not; the holder itself
// may replace its own file.
TEST_F(DownloadJob, ALaterRunNeverReplacesAnotherPanoramasFile) {
  const auto ids = add_panoramas_of_distinct_widths(*fake, "PanoLater", 3);
  config.naming_template = "same.jpg";
  run({ids[0]});
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "with overwrite" : "without overwrite");
    config.overwrite = overwrite;
    auto refused = run({ids[1]});
    EXPECT_EQ(refused->status.failed, 1u);
    EXPECT_EQ(check_rows_against_disk(dir_ / "out"), (std::map<std::string, std::string>{{"same.jpg", ids[0]}}));
    EXPECT_NE(read("out/failed_retries.json").find(shared_file_error("same.jpg", ids[0], false)), std::string::npos);
  }
  config.overwrite = true;
  auto own = run({ids[0]});
  EXPECT_EQ(own->status.success, 1u);
  EXPECT_EQ(check_rows_against_disk(dir_ / "out"), (std::map<std::string, std::string>{{"same.jpg", ids[0]}}));
}

// Every row that says success or exists names a file holding that row's panorama (each panorama of
// add_panoramas_of_distinct_widths has a width of its own), no two such rows name one file, and every id of
// `with_rows` (all of `ids` when empty) has exactly one row. Returns the holder of each file.
std::map<std::string, std::string> expect_one_holder_per_file(const std::filesystem::path& out,
                                                              const std::vector<std::string>& ids,
                                                              std::vector<std::string> with_rows = {}) {
  if (with_rows.empty()) with_rows = ids;
  std::map<std::string, std::uint32_t> width_of;
  for (std::size_t i = 0; i < ids.size(); ++i) width_of[ids[i]] = 1024u - 64u * static_cast<std::uint32_t>(i);
  std::map<std::string, int> rows_of;
  std::map<std::string, std::string> holders;
  for (const auto& row : manifest_rows(platform::fs::read_file(out / "download_manifest.csv").value_or(""))) {
    ++rows_of[row.panoid];
    if (row.status != "success" && row.status != "exists") continue;
    const std::string name = std::filesystem::path(row.filename).lexically_normal().string();
    EXPECT_TRUE(holders.emplace(name, row.panoid).second) << name << " is named by two rows";
    auto image = check_image_integrity(out / row.filename, std::nullopt, std::nullopt);
    EXPECT_TRUE(image) << row.panoid << ": " << (image ? "" : image.error().message());
    if (image) {
      EXPECT_EQ(image->width, width_of[row.panoid]) << row.filename << " holds another panorama than " << row.panoid;
    }
  }
  for (const auto& id : with_rows) EXPECT_EQ(rows_of[id], 1) << id;
  EXPECT_EQ(rows_of.size(), with_rows.size());
  return holders;
}

// The panorama whose image is in the file, told by its width.
std::string panorama_in(const std::filesystem::path& file, const std::vector<std::string>& ids) {
  auto image = check_image_integrity(file, std::nullopt, std::nullopt);
  if (!image) return "";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (image->width == 1024u - 64u * static_cast<std::uint32_t>(i)) return ids[i];
  }
  return "";
}

std::vector<std::string> failed_ids(const std::filesystem::path& out) {
  std::vector<std::string> ids;
  std::istringstream lines(platform::fs::read_file(out / "failed_panoids.txt").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

// Waits, a bounded time, for a condition another thread makes true.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The writer places A's image, writes its depth map and only then records A. B's metadata is answered only once A's
// image is placed, and the writer waits there until B has a row, so B looks at the name exactly in that window: it
// must find the name A's, not free.
TEST_F(DownloadJob, APanoramaLookingWhileAnotherIsPlacedFindsTheNameHeld) {
  const auto ids = add_panoramas_of_distinct_widths(*fake, "PanoWindow", 2);
  config.naming_template = "same.jpg";
  config.save_depth_maps = true;
  config.workers = 2;
  platform::sync::CancelFlag placed;
  fake->script_metadata(ids[1], {Fault::held_until([placed] {
                          (void)platform::sync::sleep_or_cancel(std::chrono::seconds(20), placed);
                        })});
  auto status = new_job_status("job-1", ids.size(), config.output_dir, clock.unix_millis());
  probe = [&](CommitPoint point, std::string_view panoid) {
    if (point != CommitPoint::placed || panoid != ids[0]) return;
    placed.set();
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(status->mutex);
      return status->status.completed >= 1;
    }));
  };
  run_download_job(engine, {config, ids, status, {}, &environment, &clock, probe});
  EXPECT_EQ(expect_one_holder_per_file(dir_ / "out", ids), (std::map<std::string, std::string>{{"same.jpg", ids[0]}}));
  EXPECT_NE(read("out/failed_retries.json").find(shared_file_error("same.jpg", ids[0])), std::string::npos);
}

// The test program again, as a child that runs one job and kills itself with SIGKILL at a commit point of the first
// panorama to reach it. Returns the child's wait status.
int run_job_in_child(const JobConfig& config, const std::vector<std::string>& ids, std::string_view kill_at,
                     const platform::process::Environment& environment,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
  std::string joined;
  for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
  env.emplace_back("GARVIK_CHILD_JOB", platform::json::write_compact(config));
  env.emplace_back("GARVIK_CHILD_IDS", joined);
  env.emplace_back("GARVIK_CHILD_KILL_AT", std::string(kill_at));
  for (const char* name : {"GARVIK_PHOTO_META_URL_TEMPLATE", "GARVIK_TILE_URL_TEMPLATE",
                           "GARVIK_CONNECTIVITY_CHECK_URL"}) {
    env.emplace_back(name, environment.get(name).value_or(""));
  }
  platform::process::Command command;
  command.program = std::filesystem::read_symlink("/proc/self/exe").string();
  command.args = {"--gtest_filter=DownloadJobChild.DISABLED_RunsTheJobItIsGiven", "--gtest_also_run_disabled_tests"};
  command.env = std::move(env);
  command.stdout_mode = platform::process::Stdio::null;
  auto started = platform::process::ChildProcess::spawn(command);
  EXPECT_TRUE(started) << (started ? "" : started.error().message());
  if (!started) return -1;
  platform::process::Child child = std::move(*started).release();
  if (!eventually([&] { return child.try_wait().value_or(true); })) (void)child.kill();
  return child.wait().value_or(-1);
}

// kill -9 at each step of a commit, then a resume and a retry with overwrite: the panorama whose image was placed
// before the kill keeps its file, and every other panorama of the job gets one row that names no file of another.
TEST_F(DownloadJob, AKillAtAnyStepOfACommitThenAResumeAndARetryKeepOneHolderPerFile) {
  const auto ids = add_panoramas_of_distinct_widths(*fake, "PanoKilled", 6);
  config.naming_template = "same.jpg";
  config.save_depth_maps = true;
  for (std::string point : {"placed", "committed", "recorded"}) {
    for (bool overwrite : {false, true}) {
      SCOPED_TRACE(point + (overwrite ? " with overwrite" : ""));
      std::filesystem::remove_all(dir_ / "out");
      config.overwrite = overwrite;
      const int killed = run_job_in_child(config, ids, point, environment);
      ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL)
          << platform::process::describe_wait_status(killed);
      const std::string placed = panorama_in(dir_ / "out/same.jpg", ids);
      ASSERT_NE(placed, "");

      auto resumed = run(ids);
      EXPECT_EQ(resumed->status.state, JobState::completed);
      EXPECT_EQ(expect_one_holder_per_file(dir_ / "out", ids),
                (std::map<std::string, std::string>{{"same.jpg", placed}}));

      config.overwrite = true;
      const auto failed = failed_ids(dir_ / "out");
      EXPECT_EQ(failed.size(), ids.size() - 1);
      run(failed);
      EXPECT_EQ(expect_one_holder_per_file(dir_ / "out", ids),
                (std::map<std::string, std::string>{{"same.jpg", placed}}));
    }
  }
}

// kill -9 while the manifest is half merged: the earlier manifest stays as it was, and the next run writes each
// panorama's row once, carries every earlier row that holds its file (past a damaged line, and of a name two rows
// give, the newer) and leaves no temporary behind.
TEST_F(DownloadJob, AKillWhileTheManifestIsMergedLosesAndDoublesNoRow) {
  const std::vector<std::string> earlier = {"PanoEarly01", "PanoEarly02", "PanoEarly03"};
  const std::vector<std::string> ids = {"PanoAAAAAAA", "PanoBBBBBBB", "PanoCCCCCCC"};
  ASSERT_EQ(run(earlier)->status.state, JobState::completed);
  std::string history = read("out/download_manifest.csv") + "PanoBroken,\"open\n";
  for (const char* older : {"PanoOlder01", "PanoOlder02"}) {
    ManifestRow row = build_status_row(older, "success", 0, "");
    row.filename = "older.jpg";
    write_manifest_row(history, row);
  }
  put("out/download_manifest.csv", history);
  const std::string before = read("out/download_manifest.csv");
  const auto temporaries = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "out")) {
      n += entry.path().filename().string().starts_with("download_manifest.csv.tmp-") ? 1 : 0;
    }
    return n;
  };

  const int killed = run_job_in_child(config, ids, "merging", environment);
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << platform::process::describe_wait_status(killed);
  EXPECT_EQ(read("out/download_manifest.csv"), before);
  EXPECT_EQ(temporaries(), 1u) << "the kill came while the manifest was written";

  EXPECT_EQ(run(ids)->status.state, JobState::completed);
  std::map<std::string, int> rows_of;
  for (const auto& row : manifest_rows(read("out/download_manifest.csv"))) ++rows_of[row.panoid];
  for (const auto& id : {earlier, ids, std::vector<std::string>{"PanoOlder02"}}) {
    for (const auto& panoid : id) EXPECT_EQ(rows_of[panoid], 1) << panoid;
  }
  EXPECT_EQ(rows_of.size(), 7u);
  EXPECT_EQ(temporaries(), 0u);
}

// A job of a few hundred panoramas, a third of which fail (no street view, or a tile), then the retry of its failed
// list and a resume of the whole list: the checkpoint and the failed lists name each panorama once, and every run
// leaves one row per panorama.
TEST_F(DownloadJob, ARetryOfALongFailedListAndAResumeKeepOneRowEach) {
  config.zoom = 0;
  config.workers = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(fmt::format("PanoMany{:04}", i));
  std::set<std::string> failing;
  for (int i = 0; i < 300; i += 3) {
    failing.insert(ids[i]);
    if (i % 2 == 0) {
      fake->script_metadata(ids[i], {Fault::http(404)}, true);
    } else {
      fake->script_tile(ids[i], 0, 0, 0, {Fault::http(404)}, true);
    }
  }
  const auto rows_of = [&] {
    std::map<std::string, int> rows;
    for (const auto& row : manifest_rows(read("out/download_manifest.csv"))) ++rows[row.panoid];
    return rows;
  };
  const auto one_row_each = [&](const std::map<std::string, int>& rows) {
    EXPECT_EQ(rows.size(), ids.size());
    for (const auto& [id, count] : rows) EXPECT_EQ(count, 1) << id;
  };

  EXPECT_EQ(run(ids)->status.state, JobState::completed);
  one_row_each(rows_of());
  const auto listed = failed_ids(dir_ / "out");
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), failing);
  EXPECT_EQ(listed.size(), failing.size());
  const std::string text = read("out/.garvik/tasks/job-1.checkpoint.json");
  auto checkpoint = read_download_checkpoint_text(text);
  ASSERT_TRUE(checkpoint) << checkpoint.error().message();
  EXPECT_EQ(text, write_download_checkpoint_text(*checkpoint));
  EXPECT_EQ(checkpoint->completed.size(), 200u);
  ASSERT_EQ(checkpoint->failed.size(), 100u);
  for (const auto& failure : checkpoint->failed) EXPECT_TRUE(failing.contains(failure.id)) << failure.id;
  auto retries = platform::json::read_text<std::vector<FailedRetryEntry>>(read("out/failed_retries.json"));
  ASSERT_TRUE(retries) << retries.error().message();
  EXPECT_EQ(retries->size(), 100u);

  for (const auto& id : failing) {
    fake->script_metadata(id, {});
    fake->script_tile(id, 0, 0, 0, {});
  }
  auto retried = run(listed);
  EXPECT_EQ(retried->status.state, JobState::completed);
  EXPECT_EQ(retried->status.success, 100u);
  one_row_each(rows_of());

  auto resumed = run(ids);
  EXPECT_EQ(resumed->status.exists, 300u);
  one_row_each(rows_of());
}

// A retry of a job's failures with overwrite is the same job: it replaces no file another of its panoramas holds,
// and every panorama keeps its one row.
TEST_F(DownloadJob, ARetryWithOverwriteKeepsTheHoldersFileAndRow) {
  const auto ids = add_panoramas_of_distinct_widths(*fake, "PanoRetry", 4);
  config.naming_template = "same.jpg";
  config.overwrite = true;
  run(ids);
  const auto first = expect_one_holder_per_file(dir_ / "out", ids);
  for (int round = 0; round < 2; ++round) {
    run(failed_ids(dir_ / "out"));
    EXPECT_EQ(expect_one_holder_per_file(dir_ / "out", ids), first);
  }
}

// The claims lie in the user's folder. One damaged after its holder's row was recorded still leaves the file to that
// holder, as the manifest says; one that is not a claim file at all fails the panorama that needs it, naming the
// claim, and never holds up the job. Overwrite or not, the holder keeps its file and its row.
TEST_F(DownloadJob, DamagedAndHostileClaimsNeverHandANameOverNorHoldUpTheJob) {
  const auto ids = add_panoramas_of_distinct_widths(*fake, "PanoClaim", 2);
  config.naming_template = "same.jpg";
  const std::filesystem::path claim = claims_folder(dir_ / "out") / (claim_file_stem("same.jpg") + ".claim");
  const auto replace = [&](auto make) {
    return [&, make] {
      std::filesystem::remove(claim);
      make();
    };
  };
  const auto write = [&](std::string content) { return replace([&, content] { put(claim.lexically_relative(dir_), content); }); };
  std::string garbage(200, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 37 % 251 + 1);
  const auto not_a_claim = [&](std::string_view what) {
    return fmt::format("could not claim same.jpg: {} is {}, not a claim file; remove it and start the job again",
                       claim.string(), what);
  };
  struct Case {
    std::string what;
    std::function<void()> damage;
    std::string error;  // none: refused as the recorded holder's
  };
  const Case cases[] = {
      {"emptied", write(""), ""},
      {"cut short", write(ids[0] + "\nsam"), ""},
      {"garbage", write(garbage), ""},
      {"CRLF line ends", write(ids[0] + "\r\nsame.jpg\r\n"), ""},
      {"naming another name", write(ids[0] + "\nother.jpg\n"), ""},
      {"deleted alone", [&] { std::filesystem::remove(claim); }, ""},
      {"a dangling link", replace([&] { std::filesystem::create_symlink(dir_ / "nowhere", claim); }),
       not_a_claim("a symbolic link")},
      {"a link to a claim", replace([&] {
         put("elsewhere.claim", ids[0] + "\nsame.jpg\n");
         std::filesystem::create_symlink(dir_ / "elsewhere.claim", claim);
       }),
       not_a_claim("a symbolic link")},
      {"a FIFO", replace([&] { ASSERT_EQ(::mkfifo(claim.c_str(), 0644), 0); }), not_a_claim("not a regular file")},
      {"a folder", replace([&] { std::filesystem::create_directory(claim); }), not_a_claim("a folder")},
  };
  for (const auto& c : cases) {
    for (bool overwrite : {false, true}) {
      SCOPED_TRACE(c.what + (overwrite ? " with overwrite" : ""));
      std::filesystem::remove_all(dir_ / "out");
      config.overwrite = false;
      ASSERT_EQ(run({ids[0]})->status.success, 1u);
      c.damage();
      config.overwrite = overwrite;
      auto later = run({ids[1]});
      EXPECT_EQ(later->status.state, JobState::completed);
      EXPECT_EQ(later->status.failed, 1u);
      EXPECT_EQ(expect_one_holder_per_file(dir_ / "out", ids), (std::map<std::string, std::string>{{"same.jpg", ids[0]}}));
      const std::string error = c.error.empty() ? shared_file_error("same.jpg", ids[0], false) : c.error;
      EXPECT_NE(read("out/failed_retries.json").find(error), std::string::npos) << read("out/failed_retries.json");
    }
  }
}

// A `.garvik` that is not a folder holds no lock, claims or checkpoints: the job fails at once, naming it, and
// writes nothing.
// The job's own claims are the newest word on its names: a claim emptied, garbled or deleted while the job runs
// must not let another panorama of the job take the name (nor record "exists" on the first one's image).
TEST_F(DownloadJob, AClaimDamagedWhileTheJobRunsNeverHandsTheJobsOwnNameOver) {
  const auto ids = add_panoramas_of_distinct_widths(*fake, "PanoHeld", 15);
  config.naming_template = "same.jpg";
  const auto claim = claims_folder(dir_ / "out") / (claim_file_stem("same.jpg") + ".claim");
  std::string garbage(64, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 37 % 251);
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "with overwrite" : "without");
    std::filesystem::remove_all(dir_ / "out");
    config.overwrite = overwrite;
    std::atomic<bool> done{false};
    std::jthread damage([&] {
      // Bounded: it stops when the job has ended, and after at most 20,000 rounds.
      for (int round = 0; round < 20000 && !done; ++round) {
        std::error_code ignored;
        switch (round % 4) {
          case 0: std::filesystem::remove(claim, ignored); break;
          case 1: if (std::filesystem::exists(claim)) platform::fs::write_file(claim, ""); break;
          case 2: if (std::filesystem::exists(claim)) platform::fs::write_file(claim, garbage); break;
          case 3: if (std::filesystem::exists(claim)) platform::fs::write_file(claim, std::string("Pano\0x\nsame.jpg\n", 16)); break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    auto status = run(ids);
    done = true;
    damage.join();
    EXPECT_EQ(status->status.state, JobState::completed);
    EXPECT_EQ(status->status.success, 1u);
    EXPECT_EQ(status->status.failed, ids.size() - 1);
    EXPECT_EQ(expect_one_holder_per_file(dir_ / "out", ids).size(), 1u);
    EXPECT_EQ(read("out/download_manifest.csv").find('\0'), std::string::npos);
  }
}

// Every place the folder's records live is read as input: whatever stands there instead of the record fails the
// job before anything is written, with one text naming it, and is never followed elsewhere nor waited on.
TEST_F(DownloadJob, AnOutputFolderWhoseRecordPlacesHoldSomethingElseFailsTheJobUntouched) {
  const std::string records_text =
      " is not a plain folder; Garvik keeps this folder's job records and name claims there: move it away, or choose "
      "another output folder";
  const std::string claims_text =
      " is not a plain folder; Garvik keeps this folder's name claims there: move it away, or choose another output "
      "folder";
  const std::string lock_text =
      " is not a regular file; Garvik keeps this folder's lock there: move it away, or choose another output folder";
  const std::string manifest_text =
      " is not a regular file; Garvik keeps this folder's record of downloads there: move it away, or choose another "
      "output folder";
  const std::string header_text =
      " cannot be read as a manifest (its first line, the header, is damaged or names a column twice); Garvik keeps "
      "this folder's record of downloads there: move it away, or choose another output folder";
  const auto outside = dir_ / "outside";
  const auto fifo = [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); };
  struct Case {
    std::string what;
    std::string place;  // relative to the output folder
    std::function<void(const std::filesystem::path&)> make;
    std::string text;
  };
  const std::vector<Case> cases = {
      {".garvik as a file", ".garvik", [&](const auto&) { put("out/.garvik", "mine"); }, records_text},
      {".garvik as a link to a folder", ".garvik",
       [&](const auto& p) { std::filesystem::create_directory_symlink(outside, p); }, records_text},
      {"claims as a link to a folder", ".garvik/claims",
       [&](const auto& p) { std::filesystem::create_directory_symlink(outside, p); }, claims_text},
      {"claims as a file", ".garvik/claims", [&](const auto& p) { put(p.lexically_relative(dir_), "x"); }, claims_text},
      {"claims as a dangling link", ".garvik/claims",
       [&](const auto& p) { std::filesystem::create_symlink(outside / "gone", p); }, claims_text},
      {"the lock as a FIFO", ".garvik/folder.lock", fifo, lock_text},
      {"the lock as a link", ".garvik/folder.lock",
       [&](const auto& p) { std::filesystem::create_symlink(outside / "lock", p); }, lock_text},
      {"the manifest as a FIFO", "download_manifest.csv", fifo, manifest_text},
      {"the manifest as a folder", "download_manifest.csv",
       [&](const auto& p) { std::filesystem::create_directory(p); }, manifest_text},
      {"the manifest as a link to a device", "download_manifest.csv",
       [&](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, manifest_text},
      {"a manifest whose header has an unterminated quote", "download_manifest.csv",
       [&](const auto&) { put("out/download_manifest.csv", "panoid,\"status,filename\nA,success,a.jpg\n"); },
       header_text},
      {"a manifest whose header names a column twice", "download_manifest.csv",
       [&](const auto&) { put("out/download_manifest.csv", "panoid,status,panoid\nA,success,A\n"); }, header_text},
      // Past the first bytes read of a manifest: the header is read on to its end.
      {"a header of 8 KiB that names a column at its end twice", "download_manifest.csv",
       [&](const auto&) {
         put("out/download_manifest.csv",
             "panoid,status,filename," + std::string(8192, 'x') + ",panoid\nA,success,a\n");
       },
       header_text},
      // Sparse, so nothing is written: only its head is ever read.
      {"a manifest linked to a large file", "download_manifest.csv",
       [&](const auto& p) {
         put("outside/large.csv", "");
         ASSERT_EQ(::truncate((outside / "large.csv").c_str(), off_t{1} << 30), 0);
         std::filesystem::create_symlink(outside / "large.csv", p);
       },
       header_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "out");
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(dir_ / "out" / std::filesystem::path(c.place).parent_path());
    c.make(dir_ / "out" / c.place);
    auto status = run({"PanoAAAAAAA"});
    EXPECT_EQ(status->status.state, JobState::failed);
    EXPECT_EQ(status->status.recent_errors, std::vector<std::string>{(dir_ / "out" / c.place).string() + c.text});
    InputSummary one;
    one.count = 1;
    EXPECT_EQ(preview_job(config, one).output_dir_status, "blocked");
    std::filesystem::remove(outside / "large.csv");
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out/PanoAAAAAAA_z1.jpg"));
  }
  EXPECT_EQ(fake->requests(), 0u);
}

// A file two rows name belongs to the newer row's panorama: the preview must not count the older one as present
// when the job, going by the name's claim, does not find it so.
TEST_F(DownloadJob, ThePreviewCountsAsPresentWhatTheJobFindsPresent) {
  const std::string image = testing::jpeg_of(testing::test_image(1024, 512));
  put("out/ok.jpg", image);
  put("out/PanoCCCCCCC_z1.jpg", image);
  put("out/download_manifest.csv",
      "panoid,status,filename\nPanoAAAAAAA,success,ok.jpg\nPanoBBBBBBB,exists,./ok.jpg\n"
      "PanoCCCCCCC,success,PanoCCCCCCC_z1.jpg\n");
  const std::vector<std::string> ids = {"PanoAAAAAAA", "PanoBBBBBBB", "PanoCCCCCCC"};
  InputSummary inputs;
  inputs.panoids = ids;
  inputs.count = ids.size();
  const auto preview = preview_job(config, inputs);
  auto status = run(ids);
  EXPECT_EQ(status->status.exists, 2u);
  EXPECT_EQ(preview.existing_matching_count, status->status.exists);
  EXPECT_EQ(status->status.success, 1u) << "the older holder is downloaded under its own name";
  EXPECT_EQ(read("out/ok.jpg"), image);
}

// Every file below a folder with its bytes.
std::map<std::string, std::string> contents_of(const std::filesystem::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) found[entry.path().string()] = platform::fs::read_file(entry.path()).value_or("");
  }
  return found;
}

// The output folder itself renamed aside and replaced by a link to a folder of images while the job runs: every
// look goes through the folder the job opened, so no row says a panorama outside exists, and the images land in the
// job's own folder, in either size mode (the scan of manual mode, the look of each item in auto mode).
TEST_F(DownloadJob, TheOutputFolderSwappedForALinkMakesNothingOutsideExist) {
  const auto outside = dir_ / "outside";
  const auto moved = dir_ / "moved";
  const std::vector<std::string> ids = {"PanoAAAAAAA", "PanoBBBBBBB"};
  config.save_depth_maps = true;
  for (const char* mode : {"manual", "auto"}) {
    SCOPED_TRACE(mode);
    config.source_size_mode = mode;
    for (const auto& folder : {dir_ / "out", outside, moved}) std::filesystem::remove_all(folder);
    // Outside: what a first run into the folder left, every image the job would find present there.
    run(ids);
    std::filesystem::rename(dir_ / "out", outside);
    std::filesystem::create_directories(dir_ / "out");
    const auto outside_before = contents_of(outside);
    std::atomic<bool> swapped = false;
    // The first place the job opens after it opened the folder: from then on the name leads outside.
    place_probe = [&](const std::filesystem::path&) {
      if (swapped.exchange(true)) return;
      std::filesystem::rename(dir_ / "out", moved);
      std::filesystem::create_directory_symlink(outside, dir_ / "out");
    };
    auto status = run(ids);
    place_probe = {};
    EXPECT_TRUE(swapped);
    EXPECT_EQ(status->status.exists, 0u);
    EXPECT_EQ(status->status.success, 2u);
    EXPECT_EQ(contents_of(outside), outside_before);
    std::size_t images = 0;
    for (const auto& entry : std::filesystem::directory_iterator(outside)) {
      if (entry.path().extension() != ".jpg") continue;
      ++images;
      EXPECT_TRUE(check_image_integrity(moved / entry.path().filename(), std::nullopt, std::nullopt)) << entry.path();
    }
    EXPECT_EQ(images, ids.size());
  }
}

// A place below the folder swapped for a link to an outside folder while the job runs, between the job's look at it
// and its open, steers nothing outside: what needs the place (the checkpoint, the image) fails with the place's text.
TEST_F(DownloadJob, APlaceSwappedForALinkWhileTheJobRunsSteersNoWriteOutside) {
  config.naming_template = "sub/{panoid}.jpg";
  const auto outside = dir_ / "outside";
  const std::string checkpoint_failure =
      fmt::format("failed to write {}: ", (dir_ / "out/.garvik/tasks/job-1.checkpoint.json").string());
  struct Case {
    std::string place;
    std::string text;  // after the place's path
    bool images_fail;  // else the checkpoint written at the end does
  };
  const std::vector<Case> cases = {
      {".garvik",
       " is not a plain folder; Garvik keeps this folder's job records and name claims there: move it away, or choose "
       "another output folder",
       false},
      {".garvik/tasks",
       " is not a plain folder; Garvik keeps this folder's checkpoints there: move it away, or choose another output "
       "folder",
       false},
      {"sub",
       " is not a plain folder; Garvik keeps this folder's images there: move it away, or choose another output folder",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    for (const auto& folder : {dir_ / "out", outside, dir_ / "moved"}) std::filesystem::remove_all(folder);
    std::filesystem::create_directories(outside);
    // The place is made by a first run, then swapped at the first look the second run takes once its items run.
    run({"PanoAAAAAAA"});
    ASSERT_TRUE(std::filesystem::is_directory(dir_ / "out" / c.place));
    std::atomic<bool> items_run = false, swapped = false;
    stage_probe = [&](JobStage stage) { items_run = items_run || stage == JobStage::tiles; };
    place_probe = [&](const std::filesystem::path& place) {
      if (!items_run || place != dir_ / "out" / c.place || swapped.exchange(true)) return;
      std::filesystem::rename(place, dir_ / "moved");
      std::filesystem::create_directory_symlink(outside, place);
    };
    auto status = run({"PanoBBBBBBB", "PanoCCCCCCC"});
    stage_probe = {};
    place_probe = {};
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    // No temporary of a record or an image is left, in the folder or in the place moved aside.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.find(".tmp-") == std::string::npos && !name.ends_with(".garvik-part")) << entry.path();
    }
    const std::string refusal = (dir_ / "out" / c.place).string() + c.text;
    const auto& errors = status->status.recent_errors;
    if (c.images_fail) {
      EXPECT_EQ(status->status.failed, 2u);
      std::vector<std::string> sorted = errors;
      std::ranges::sort(sorted);
      EXPECT_EQ(sorted, (std::vector<std::string>{"PanoBBBBBBB: " + refusal, "PanoCCCCCCC: " + refusal}));
    } else {
      EXPECT_EQ(status->status.success, 2u);
      EXPECT_EQ(errors, std::vector<std::string>{checkpoint_failure + refusal});
    }
  }
}

// Every file a job lands by rename (an image, its depth map, the manifest, a checkpoint) is the one it wrote, or
// nothing: a link to a file outside swapped in at the temporary's name just before the rename is never published,
// what stood at the name before stays, and neither the link nor the temporary is left behind.
TEST_F(DownloadJob, ALinkSwappedInAtATemporaryIsNeverPublished) {
  config.naming_template = "{panoid}.jpg";
  config.save_depth_maps = true;
  const auto outside = dir_ / "outside.jpg";
  const std::string outside_bytes = testing::jpeg_of(testing::test_image(64, 32));
  struct Case {
    std::string target;  // relative to the output folder
    std::string told;    // where the failure shows: "row", "depth map" or "record"
  };
  const Case cases[] = {
      {"PanoAAAAAAA.jpg", "row"},
      {"PanoAAAAAAA.depthmap.png", "depth map"},
      {"download_manifest.csv", "record"},
      {".garvik/tasks/job-1.checkpoint.json", "record"},
  };
  // `emptied`: the name is also emptied in the moment between the landing and its undo (its link taken off).
  for (const bool plain : {false, true}) {
    for (const bool emptied : {false, true}) {
      for (const auto& c : cases) {
        if (emptied && c.told != "row") continue;
        SCOPED_TRACE(c.target + (plain ? " (plain renames)" : "") + (emptied ? " (name emptied)" : ""));
        std::filesystem::remove_all(dir_ / "out");
        put("outside.jpg", outside_bytes);
        run({"PanoAAAAAAA"});
        const std::string before = read("out/" + c.target);
        ASSERT_NE(before, "<missing>");
        const auto inode = [&] {
          struct stat st {};
          return ::lstat((dir_ / "out" / c.target).c_str(), &st) == 0 ? st.st_ino : 0;
        };
        const auto old_inode = inode();

        // Each time the target is landed, its temporary is moved aside and a link to the outside file put there.
        std::atomic<int> swaps = 0;
        platform::fs::RecordFileWriter::set_plain_renames_only(plain);
        platform::fs::RecordFileWriter::set_publish_probe(
            [&](int folder, const std::string& temp, const std::string& name) {
              if (name != std::filesystem::path(c.target).filename()) return;
              ASSERT_EQ(::renameat(folder, temp.c_str(), folder, ("aside-" + std::to_string(swaps++)).c_str()), 0);
              ASSERT_EQ(::symlinkat(outside.c_str(), folder, temp.c_str()), 0);
            });
        if (emptied) {
          platform::fs::set_landed_probe([&](int folder, const char*, const char* name) {
            if (name == std::filesystem::path(c.target).filename()) ::unlinkat(folder, name, 0);
          });
        }
        config.overwrite = true;
        auto status = run({"PanoAAAAAAA"});
        config.overwrite = false;
        platform::fs::set_landed_probe({});
        platform::fs::RecordFileWriter::set_publish_probe({});
        platform::fs::RecordFileWriter::set_plain_renames_only(false);

        ASSERT_GT(swaps, 0);
        EXPECT_EQ(inode(), old_inode);  // the very file that was there
        EXPECT_EQ(read("out/" + c.target), before);
        EXPECT_EQ(read("outside.jpg"), outside_bytes);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "out")) {
          const std::string name = entry.path().filename().string();
          EXPECT_FALSE(entry.is_symlink()) << entry.path();
          EXPECT_TRUE(name.find(".garvik-part") == std::string::npos && name.find(".tmp-") == std::string::npos &&
                      name.find(".garvik-keep") == std::string::npos)
              << entry.path();
        }
        const std::string swapped = "was replaced by another file before it was renamed into place";
        const auto& errors = status->status.recent_errors;
        const bool told_as_error = std::ranges::any_of(errors, [&](const std::string& e) {
          return e.find((dir_ / "out" / c.target).string()) != std::string::npos &&
                 e.find(swapped) != std::string::npos;
        });
        if (c.told == "row") {
          EXPECT_EQ(status->status.failed, 1u);
          ASSERT_EQ(errors.size(), 1u);
          EXPECT_NE(errors[0].find(swapped), std::string::npos) << errors[0];
        } else if (c.told == "depth map") {
          EXPECT_EQ(status->status.success, 1u);
          const auto manifest = read("out/download_manifest.csv");
          EXPECT_NE(manifest.find(swapped), std::string::npos) << manifest;
        } else {
          EXPECT_EQ(status->status.success, 1u);
          EXPECT_TRUE(told_as_error) << ::testing::PrintToString(errors);
        }
      }
    }
  }
}

// A temporary of the job's checkpoint found beside it once the job has written its last one (carried back by a tasks
// folder moved away and back mid-write, say) is removed with the job's end; nothing else there is touched.
TEST_F(DownloadJob, NoCheckpointTemporaryOutlivesTheJob) {
  put("out/.garvik/tasks/other.checkpoint.json.tmp-1.2.abc", "another job's");
  put("out/.garvik/tasks/job-1.checkpoint.json.tmp-keep/inside", "a folder is never removed");
  std::atomic<int> copies = 0;
  platform::fs::RecordFileWriter::set_publish_probe([&](int folder, const std::string& temp, const std::string& name) {
    if (name != "job-1.checkpoint.json" || copies > 0) return;
    const std::string copy = name + ".tmp-" + std::to_string(::getpid()) + ".0.copy";
    ASSERT_EQ(::linkat(folder, temp.c_str(), folder, copy.c_str(), 0), 0);
    ++copies;
  });
  auto status = run({"PanoAAAAAAA"});
  platform::fs::RecordFileWriter::set_publish_probe({});
  EXPECT_EQ(status->status.success, 1u);
  EXPECT_EQ(copies, 1);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "out/.garvik/tasks")) {
    left.push_back(entry.path().filename().string());
  }
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"job-1.checkpoint.json", "job-1.checkpoint.json.tmp-keep",
                                            "other.checkpoint.json.tmp-1.2.abc"}));
}

// Names that lead to one file are one name: a second run whose template spells the name another way finds the
// first one's panorama there, overwrite or not.
TEST_F(DownloadJob, SpellingsOfOneNameAreOneName) {
  const auto ids = add_panoramas_of_distinct_widths(*fake, "PanoSpelt", 2);
  for (std::string spelling : {"./same.jpg", ".//same.jpg", "a/../same.jpg"}) {
    for (bool overwrite : {false, true}) {
      SCOPED_TRACE(spelling + (overwrite ? " with overwrite" : ""));
      std::filesystem::remove_all(dir_ / "out");
      config.overwrite = false;
      config.naming_template = "same.jpg";
      run({ids[0]});
      config.overwrite = overwrite;
      config.naming_template = spelling;
      run({ids[1]});
      if (spelling.starts_with("a/")) {
        // ".." is never a way up: the name is a file of its own, and both panoramas keep theirs.
        EXPECT_EQ(expect_one_holder_per_file(dir_ / "out", ids).size(), 2u);
        continue;
      }
      EXPECT_EQ(expect_one_holder_per_file(dir_ / "out", ids),
                (std::map<std::string, std::string>{{"same.jpg", ids[0]}}));
    }
  }
}

// While one job writes a folder, a second job into it is refused with a text that names the folder and the way on;
// a job into another folder goes ahead; once the first ends the folder is free again.
TEST_F(DownloadJob, OneJobWritesAFolderAtATime) {
  const auto ids = add_panoramas_of_distinct_widths(*fake, "PanoTwoJobs", 3);
  config.naming_template = "same.jpg";
  platform::sync::CancelFlag placed, release;
  probe = [&](CommitPoint point, std::string_view) {
    if (point != CommitPoint::placed || placed.is_set()) return;
    placed.set();
    (void)platform::sync::sleep_or_cancel(std::chrono::seconds(20), release);
  };
  SharedJobStatus first;
  std::jthread first_job([&, ids] { first = run({ids[0], ids[1]}); });
  ASSERT_TRUE(eventually([&] { return placed.is_set(); }));
  probe = {};

  auto second = run({ids[2]});
  EXPECT_EQ(second->status.state, JobState::failed);
  ASSERT_EQ(second->status.recent_errors.size(), 1u);
  EXPECT_EQ(second->status.recent_errors[0],
            folder_busy_error(dir_ / "out", fmt::format("{} pid {}", program_invocation_short_name, ::getpid())));
  EXPECT_TRUE(second->status.recent_errors[0].ends_with("; wait until it ends, or choose another output folder"));

  const std::string out = config.output_dir;
  config.output_dir = (dir_ / "elsewhere").string();
  EXPECT_EQ(run({ids[2]})->status.state, JobState::completed);
  config.output_dir = out;

  release.set();
  first_job.join();
  EXPECT_EQ(first->status.state, JobState::completed);
  const std::string holder = panorama_in(dir_ / "out/same.jpg", ids);
  EXPECT_EQ(run({ids[2]})->status.state, JobState::completed);
  // A later run carries over only the earlier rows that hold a file.
  EXPECT_EQ(expect_one_holder_per_file(dir_ / "out", ids, {holder, ids[2]}),
            (std::map<std::string, std::string>{{"same.jpg", holder}}));
}

// Whatever throws out of a job part way, with its writer running or already done, fails the job with the reason; the
// writer ends, the folder is let go, and the next job into the folder starts.
TEST_F(DownloadJob, AJobThatThrowsPartWayFailsWithTheReasonAndLetsGoOfTheFolder) {
  struct Case {
    JobStage stage;
    std::function<void()> raise;
    std::string what;
  };
  const Case cases[] = {
      {JobStage::metadata, [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {JobStage::tiles, [] { throw std::bad_alloc(); }, "out of memory"},
      {JobStage::write, [] { throw 42; }, "an unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::json::enum_name(c.stage));
    std::filesystem::remove_all(dir_ / "out");
    stage_probe = [&](JobStage stage) {
      if (stage == c.stage) c.raise();
    };
    auto status = new_job_status("job-1", 2, config.output_dir, clock.unix_millis());
    platform::sync::CancelFlag ended;
    bool escaped = false;
    // On a thread of its own, so that a job that never ends fails the test instead of holding it.
    std::thread job([&] {
      try {
        run_download_job(engine, {config, {"PanoAAAAAAA", "PanoBBBBBBB"}, status, {}, &environment, &clock, {},
                                  stage_probe});
      } catch (...) {
        escaped = true;
      }
      ended.set();
    });
    if (platform::sync::sleep_or_cancel(std::chrono::seconds(20), ended)) {
      job.detach();
      FAIL() << "the job did not end";
    }
    job.join();
    EXPECT_FALSE(escaped);
    EXPECT_EQ(status->status.state, JobState::failed);
    ASSERT_FALSE(status->status.recent_errors.empty());
    EXPECT_EQ(status->status.recent_errors.back(), "the job stopped on an unexpected error: " + c.what);
    EXPECT_TRUE(status->status.finished_at_millis.has_value());
    EXPECT_EQ(status->status.in_flight_workers, 0u);

    stage_probe = {};
    auto next = run({"PanoAAAAAAA", "PanoBBBBBBB"});
    EXPECT_EQ(next->status.state, JobState::completed);
    EXPECT_EQ(next->status.success + next->status.exists, 2u);
  }
}

// Where the file system has neither no-replace renames nor hard links, images are still written, and a name
// still has one holder.
TEST_F(DownloadJob, AFileSystemWithoutLinksStillGetsEveryImageAndOneHolderPerName) {
  const auto ids = add_panoramas_of_distinct_widths(*fake, "PanoNoLink", 4);
  for (std::string name_template : {"{panoid}.jpg", "same.jpg"}) {
    SCOPED_TRACE(name_template);
    std::filesystem::remove_all(dir_ / "out");
    config.naming_template = name_template;
    const int ended = run_job_in_child(config, ids, "", environment, {{"LD_PRELOAD", GARVIK_NO_LINK_FS}});
    ASSERT_TRUE(platform::process::exited_successfully(ended)) << platform::process::describe_wait_status(ended);
    const auto holders = expect_one_holder_per_file(dir_ / "out", ids);
    EXPECT_EQ(holders.size(), name_template == "same.jpg" ? 1u : ids.size());
  }
}

TEST_F(DownloadJob, TemporaryFilesOfAKilledRunAreRemovedAndLiveOnesKept) {
  const std::string dead = std::to_string(ended_process());
  const std::string alive = std::to_string(::getpid());
  const std::string orphans[] = {"out/.PanoAAAAAAA_z1.jpg." + dead + "-3-0a1b2c.garvik-part",
                                 "out/download_manifest.csv.tmp-" + dead + ".0.5f3e",
                                 "out/.garvik/tasks/job-1.checkpoint.json.tmp-" + dead + ".7.abc"};
  const std::string kept[] = {"out/.PanoBBBBBBB_z1.jpg." + alive + "-0-0a1b2c.garvik-part",
                              "out/download_manifest.csv.tmp-" + alive + ".1.5f3e",
                              "out/notes.tmp-" + dead + ".txt", "out/." + dead + "-1-aa.garvik-part"};
  for (const auto& name : orphans) put(name, "partial");
  for (const auto& name : kept) put(name, "someone else's");
  auto status = run({"PanoAAAAAAA"});
  EXPECT_EQ(status->status.state, JobState::completed);
  for (const auto& name : orphans) EXPECT_FALSE(std::filesystem::exists(dir_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir_ / name)) << name;
}

TEST_F(DownloadJob, EmptyListCompletesAndCancelledJobRecordsNothing) {
  auto empty = run({});
  EXPECT_EQ(empty->status.state, JobState::completed);
  EXPECT_EQ(read("out/download_manifest.csv"), "");
  auto checkpoint = read_download_checkpoint_text(read("out/.garvik/tasks/job-1.checkpoint.json"));
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->stage, "done");

  platform::sync::CancelFlag cancel;
  cancel.set();
  auto cancelled = run({"PanoAAAAAAA", "PanoBBBBBBB"}, cancel);
  EXPECT_EQ(cancelled->status.state, JobState::cancelled);
  EXPECT_EQ(cancelled->status.completed, 0u);
  EXPECT_EQ(fake->requests(), 0u);
  auto summary = platform::json::parse_value(read("out/download_run_summary.json"));
  EXPECT_EQ((*summary)["counts"]["unfinished"], 2);
}

TEST_F(DownloadJob, ClientFailureEndsInPreflight) {
  config.proxy_url = "::not a proxy::";
  auto status = run({"PanoAAAAAAA"});
  EXPECT_EQ(status->status.state, JobState::failed);
  EXPECT_EQ(status->status.stage, JobStage::preflight);
  ASSERT_FALSE(status->status.recent_errors.empty());
  EXPECT_TRUE(status->status.recent_errors.front().starts_with("client build failed: "));
  EXPECT_NE(read("out/download_run_summary.json").find("\"status\": \"failed\""), std::string::npos);
}

TEST_F(DownloadJob, EveryRecordedTimeComesFromTheJobsClock) {
  const std::int64_t start = clock.unix_millis();
  auto status = run({"PanoAAAAAAA"});
  ASSERT_EQ(status->status.state, JobState::completed);
  EXPECT_EQ(status->status.finished_at_millis, start);
  auto summary = platform::json::parse_value(read("out/download_run_summary.json"));
  EXPECT_EQ((*summary)["createdAtMillis"], start);
  EXPECT_EQ((*summary)["finishedAtMillis"], start);
  auto checkpoint = read_download_checkpoint_text(read("out/.garvik/tasks/job-1.checkpoint.json"));
  ASSERT_TRUE(checkpoint) << checkpoint.error().message();
  EXPECT_EQ(checkpoint->created_at_millis, start);
  EXPECT_EQ(checkpoint->updated_at_millis, start);

  // The early ends: no folder, no provider, no client.
  put("blocker", "");
  clock.advance(std::chrono::seconds(7));
  const auto later = start + 7000;
  for (auto spoil : std::initializer_list<void (*)(JobConfig&, const std::filesystem::path&)>{
           [](JobConfig& c, const std::filesystem::path& dir) { c.output_dir = (dir / "blocker" / "o").string(); },
           [](JobConfig& c, const std::filesystem::path&) { c.provider = "nobody"; },
           [](JobConfig& c, const std::filesystem::path&) { c.proxy_url = "::not a proxy::"; }}) {
    JobConfig kept = config;
    spoil(config, dir_);
    auto failed = run({"PanoAAAAAAA"});
    config = kept;
    EXPECT_EQ(failed->status.state, JobState::failed);
    EXPECT_EQ(failed->status.finished_at_millis, later);
  }
  EXPECT_NE(read("out/download_run_summary.json").find("\"finishedAtMillis\": " + std::to_string(later)),
            std::string::npos);
}

TEST_F(DownloadJob, SinglePanoramaPresence) {
  auto client = build_http_client(20, 4, std::nullopt, environment).value();
  std::filesystem::path out = dir_ / "out";
  std::filesystem::create_directories(out);
  const auto folder = OutputFolder::open_existing(out).value();
  auto check = [&](std::string id) {
    auto r = check_single_panorama(id, config, client, *folder, FetchContext{&environment, &clock});
    if (!r) return "error: " + r.error().message();
    return r->present ? "present " + r->present->filename : std::string("absent");
  };
  EXPECT_EQ(check("PanoMissing"), "error: Google 影像 PanoMissing 已不可用");
  EXPECT_EQ(check("PanoAAAAAAA"), "absent");
  ASSERT_TRUE(platform::fs::write_file(out / "PanoAAAAAAA_z1.jpg", testing::jpeg_of(testing::test_image(1024, 512))));
  EXPECT_EQ(check("PanoAAAAAAA"), "present PanoAAAAAAA_z1.jpg");
  config.overwrite = true;
  EXPECT_EQ(check("PanoAAAAAAA"), "absent");
  config.overwrite = false;

  // Only present outputs are confirmed, whatever the parallel limit; one vanished panorama fails the lot.
  for (std::size_t parallel : {0, 1, 3, 50}) {
    auto confirmed = confirm_existing_panoramas({"PanoAAAAAAA", "PanoBBBBBBB"}, client, config, *folder, parallel,
                                                FetchContext{&environment, &clock});
    ASSERT_TRUE(confirmed) << confirmed.error().message();
    EXPECT_EQ(*confirmed, std::unordered_set<std::string>{"PanoAAAAAAA"}) << parallel;
  }
  auto failed = confirm_existing_panoramas({"PanoAAAAAAA", "PanoMissing", "PanoBBBBBBB"}, client, config, *folder, 2,
                                           FetchContext{&environment, &clock});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Google 影像 PanoMissing 已不可用");
}

}  // namespace
}  // namespace garvik::core

namespace garvik::core {
namespace {

using namespace std::chrono_literals;

class DefaultJob : public DownloadJob {
 protected:
  void SetUp() override {
    DownloadJob::SetUp();
    config = default_job_config();  // zoom 3, resized to 2048 x 1024, default naming template
    config.output_dir = "  " + (dir_ / "out").string() + " ";
    config.workers = 4;
    fake->script_tile("PanoTileBad", 3, 1, 0, {Fault::http(404)}, true);
  }
};

TEST_F(DefaultJob, DefaultSettingsEndToEndThenASecondRunFindsEverything) {
  auto first = run({"PanoAAAAAAA", "PanoBBBBBBB", "PanoTileBad"});
  EXPECT_EQ(first->status.state, JobState::completed);
  EXPECT_EQ(first->status.output_dir, config.output_dir);
  const std::string name_a = "37.77490000,-122.41940000_2021-05_PanoAAAAAAA_d90_z3.jpg";
  auto image = check_image_integrity(dir_ / "out" / name_a, 2048, 1024);
  EXPECT_TRUE(image) << (image ? "" : image.error().message());

  std::string manifest = read("out/download_manifest.csv");
  platform::csv::Reader reader(manifest);
  auto headers = reader.headers();
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->size(), 27u);
  std::map<std::string, ManifestRow> rows;
  platform::csv::Row record;
  while (auto more = reader.next(record)) {
    if (!*more) break;
    auto row = read_manifest_row(*headers, record);
    ASSERT_TRUE(row);
    rows[row->panoid] = *row;
  }
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows["PanoAAAAAAA"].filename, name_a);
  EXPECT_EQ(rows["PanoAAAAAAA"].width, "2048");
  EXPECT_EQ(rows["PanoAAAAAAA"].height, "1024");
  EXPECT_EQ(rows["PanoAAAAAAA"].zoom, "3");
  EXPECT_EQ(rows["PanoAAAAAAA"].lat, "37.77490000");
  EXPECT_EQ(rows["PanoAAAAAAA"].depth_map_status, "disabled");
  EXPECT_EQ(rows["PanoTileBad"].status, "failed");
  EXPECT_EQ(rows["PanoTileBad"].failure_stage, "tiles");
  EXPECT_EQ(rows["PanoTileBad"].failure_category, "tile_error");
  EXPECT_EQ(read("out/failed_panoids.txt"), "PanoTileBad\n");

  fake->reset_counters();
  config.output_dir = (dir_ / "out").string();
  auto second = run({"PanoAAAAAAA", "PanoBBBBBBB"});
  EXPECT_EQ(second->status.state, JobState::completed);
  EXPECT_EQ(second->status.exists, 2u);
  EXPECT_EQ(fake->requests(), 0u);  // found by the scan, before any request
}

TEST_F(DefaultJob, CancelDuringTheItemsEndsCancelledWithItsFiles) {
  fake->script_tile("PanoBBBBBBB", 3, 0, 0, {Fault::stall_for(10s)}, true);
  platform::sync::CancelFlag cancel;
  auto status = new_job_status("job-c", 2, config.output_dir, unix_millis_now());
  std::jthread job([&] { run_download_job(engine, {config, {"PanoBBBBBBB", "PanoAAAAAAA"}, status, cancel, &environment, &clock}); });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (fake->tile_requests("PanoBBBBBBB", 3, 0, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  auto cancelled_at = std::chrono::steady_clock::now();
  cancel.set();
  job.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
  EXPECT_EQ(status->status.state, JobState::cancelled);
  EXPECT_NE(read("out/download_run_summary.json").find("\"status\": \"cancelled\""), std::string::npos);
  auto checkpoint = read_download_checkpoint_text(read("out/.garvik/tasks/job-c.checkpoint.json"));
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->state, "cancelled");
  EXPECT_NE(read("out/download_manifest.csv").find("PanoBBBBBBB"), std::string::npos);
}

// The next item's metadata is fetched while an item's tiles are under way; a job cancelled then records nothing
// for the item that never started, whose metadata had come already.
TEST_F(DefaultJob, TheNextItemsMetadataIsFetchedWhileAnItemsTilesAreUnderWay) {
  config.workers = 1;
  fake->script_tile("PanoAAAAAAA", 3, 0, 0, {Fault::stall_for(10s)}, true);
  platform::sync::CancelFlag cancel;
  auto status = new_job_status("job-h", 2, config.output_dir, unix_millis_now());
  std::jthread job([&] {
    run_download_job(engine, {config, {"PanoAAAAAAA", "PanoBBBBBBB"}, status, cancel, &environment, &clock});
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((fake->tile_requests("PanoAAAAAAA", 3, 0, 0) == 0 || fake->metadata_requests("PanoBBBBBBB") == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(fake->metadata_requests("PanoBBBBBBB"), 1u);
  EXPECT_EQ(fake->tile_requests("PanoBBBBBBB", 3, 0, 0), 0u);
  cancel.set();
  job.join();
  EXPECT_EQ(status->status.state, JobState::cancelled);
  EXPECT_EQ(status->status.completed, 1u);
  const std::string manifest = read("out/download_manifest.csv");
  EXPECT_NE(manifest.find("PanoAAAAAAA"), std::string::npos);
  EXPECT_EQ(manifest.find("PanoBBBBBBB"), std::string::npos);
}

// The images a job writes are held to the bytes of a known-good build, so that changes to how tiles are fetched,
// placed, pooled and encoded cannot change a single pixel unnoticed. One item at a time, so each canvas reuses
// the last one's memory: tiles smaller than their cell must leave black around them, and a clipped edge tile must
// not bring pixels from outside the canvas. (Tiles larger than their cell overlap, and the last to arrive wins, so
// their pixels depend on timing and have no single right answer.)
TEST_F(DefaultJob, ImagesAreByteForByteThoseOfAKnownGoodBuild) {
  fake->add(FakePanorama{.panoid = "PanoSmallTile", .tile_side = 300});
  auto odd = FakePanorama::default_levels();
  odd[3] = {3000, 1300};
  fake->add(FakePanorama{.panoid = "PanoOddSized", .levels = odd});
  config.workers = 1;
  config.naming_template = "{panoid}.jpg";
  auto status = run({"PanoAAAAAAA", "PanoSmallTile", "PanoBBBBBBB", "PanoOddSized"});
  EXPECT_EQ(status->status.success, 4u);
  EXPECT_EQ(fmt::format("{:016x}", garvik::testing::jpeg_folder_hash(dir_ / "out")), "d15f5f72966daa7e");

  config.resize_width.reset();
  config.resize_height.reset();
  config.overwrite = true;
  status = run({"PanoSmallTile", "PanoOddSized"});
  EXPECT_EQ(status->status.success, 2u);
  EXPECT_EQ(fmt::format("{:016x}", garvik::testing::jpeg_folder_hash(dir_ / "out")), "678ba9229de87fc7");
}

TEST_F(DefaultJob, AnOutputFolderThatCannotBeMadeFailsTheJob) {
  put("blocker", "a file where the folder should go");
  const std::pair<std::string, std::string> cases[] = {
      {(dir_ / "blocker" / "out").string(), "Not a directory (os error 20)"},
      // The system would cut the text at the NUL and write into "o".
      {(dir_ / "o").string() + std::string(1, '\0') + "x", "Path contains a NUL character"},
  };
  for (const auto& [folder, reason] : cases) {
    config.output_dir = folder;
    auto status = run({"PanoAAAAAAA"});
    EXPECT_EQ(status->status.state, JobState::failed);
    ASSERT_EQ(status->status.recent_errors.size(), 1u);
    EXPECT_EQ(status->status.recent_errors[0], "output directory could not be created: " + reason);
    EXPECT_EQ(fake->requests(), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "o"));
}

// Ends each item with a given failure, first setting the job's cancel flag when told to, as a cancel arriving
// while the item is under way does.
class FailingProvider final : public Provider {
 public:
  FailingProvider(ProviderOutcome failure, bool cancels) : failure_(std::move(failure)), cancels_(cancels) {}
  std::string_view name() const override { return "google"; }
  std::expected<InputSummary, Error> load_inputs(const JobConfig&) const override {
    return std::unexpected(Error("not used"));
  }
  std::expected<void, Error> validate(const JobConfig&, const platform::process::Environment&) const override {
    return {};
  }
  ProviderOutcome download_item(const ItemHandles& handles, const DownloadItem&) const override {
    if (cancels_) handles.cancel.set();
    return failure_;
  }

 private:
  ProviderOutcome failure_;
  bool cancels_;
};

TEST(DownloadItemFailure, IsACancelByItsKindNotByItsWords) {
  const Error cancel = platform::sync::cancelled_error();
  const Error wordy("existing output /data/cancelled-runs/a.jpg could not be read");
  struct Case {
    const char* name;
    ProviderOutcome failure;
    bool cancels;
    std::string status, error, zoom;
  };
  const Case cases[] = {
      {"a cancel wrapped in context", ZoomedFailure{3, cancel.context("tile x=0 y=0 failed")}, true, "cancelled", "",
       "3"},
      {"a failure naming a folder called cancelled", wordy, true, "failed", wordy.message(), "2"},
      {"a cancel while the job's flag is unset", cancel, false, "failed", "cancelled", "2"},
  };
  for (const Case& c : cases) {
    const FailingProvider provider(c.failure, c.cancels);
    ItemHandles h;
    h.provider = &provider;
    h.config.zoom = 2;
    h.status = new_job_status("job-1", 1, "/unused", 0);
    h.outcomes = std::make_shared<JobOutcomes>();
    process_download_item(h, DownloadItem{.id = "PanoAAAAAAA", .record = std::nullopt});
    ASSERT_EQ(h.outcomes->rows.size(), 1u) << c.name;
    const ManifestRow row = h.outcomes->rows.row(0);
    EXPECT_EQ(row.status, c.status) << c.name;
    EXPECT_EQ(row.error, c.error) << c.name;
    EXPECT_EQ(row.zoom, c.zoom) << c.name;
  }
}

}  // namespace
}  // namespace garvik::core

namespace garvik::core {
namespace {

// The child of run_job_in_child: disabled, so that it runs only when a test starts this program for it.
TEST(DownloadJobChild, DISABLED_RunsTheJobItIsGiven) {
  const char* job = std::getenv("GARVIK_CHILD_JOB");
  ASSERT_NE(job, nullptr);
  auto config = platform::json::read_text<JobConfig>(job);
  ASSERT_TRUE(config) << config.error().message();
  std::vector<std::string> ids;
  std::istringstream list(std::getenv("GARVIK_CHILD_IDS"));
  for (std::string id; std::getline(list, id, ',');) ids.push_back(id);
  const std::string kill_at = std::getenv("GARVIK_CHILD_KILL_AT");
  Engine engine{provider_list(streetview_provider())};
  auto status = new_job_status("job-1", ids.size(), config->output_dir, 0);
  DownloadJobInputs inputs{*config, ids, status, {}};
  inputs.commit_probe = [&](CommitPoint point, std::string_view) {
    static const char* names[] = {"placed", "committed", "recorded", "merging"};
    if (kill_at == names[static_cast<int>(point)]) ::kill(::getpid(), SIGKILL);
  };
  run_download_job(engine, std::move(inputs));
  EXPECT_EQ(status->status.state, JobState::completed);
}

}  // namespace
}  // namespace garvik::core
