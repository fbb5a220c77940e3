#include "commands/job_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "core/job_config.h"
#include "core/manifest_reader.h"
#include "core/manifest_row.h"
#include "core/download_job.h"
#include "core/testing/held_folder_lock.h"
#include "core/testing/hostile_places.h"
#include "core/testing/read_only_folder.h"
#include "core/testing/temp_dir.h"
#include "platform/json/record.h"
#include "platform/text/uuid.h"
#include "tests/support/fake_streetview.h"

namespace garvik::commands {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using garvik::testing::FakePanorama;
using garvik::testing::FakeStreetView;
using garvik::testing::Fault;

// Every entry below a folder, links not followed, with the size of each file: what a refused command leaves alone.
std::map<std::string, std::uintmax_t> listing(const std::filesystem::path& folder) {
  std::map<std::string, std::uintmax_t> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    found[std::filesystem::relative(entry.path(), folder).string()] =
        entry.is_regular_file() && !entry.is_symlink() ? entry.file_size() : 0;
  }
  return found;
}

class JobCommands : public garvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fake_ = FakeStreetView::start();
    environment_ = fake_->environment();
    for (auto id : {"PanoAAAAAAA", "PanoBBBBBBB", "PanoSlowOne"}) fake_->add(FakePanorama{.panoid = id});
    fake_->script_metadata("PanoMissing", {Fault::http(404)}, true);
    fake_->script_metadata("PanoGoneToo", {Fault::http(404)}, true);
    config_ = core::default_job_config();
    config_.output_dir = (dir_ / "out").string();
    config_.zoom = 0;
    config_.resize_width.reset();
    config_.resize_height.reset();
    config_.metadata_retries = 1;
    config_.tile_retries = 1;
    config_.naming_template = "{panoid}.jpg";
  }
  void TearDown() override {
    services_.reset();  // stops and awaits running jobs before the fake and the folder go
    TempDirTest::TearDown();
  }

  core::JobConfig with_ids(std::string ids) const {
    core::JobConfig config = config_;
    config.inline_panoids = std::move(ids);
    return config;
  }

  std::expected<std::string, Error> start(const core::JobConfig& config) { return start_download({config}, *services_); }
  std::expected<json::Value, Error> snapshot(const std::string& job_id) {
    auto status = get_job_snapshot({job_id}, *services_);
    if (!status) return std::unexpected(std::move(status.error()));
    return json::to_value(*status);
  }
  std::expected<void, Error> cancel(const std::string& job_id) { return cancel_job({job_id}, *services_); }
  std::expected<std::string, Error> retry(const core::JobConfig& config, const std::string& job_id,
                                          std::vector<std::string> categories) {
    return retry_failed({config, job_id, std::move(categories)}, *services_);
  }
  std::map<std::string, JobHandle>& jobs() { return services_->jobs.jobs; }
  // The panorama's last row in the folder's manifest.
  std::optional<core::ManifestRow> manifest_row(std::string_view panoid) {
    const std::string text = read("out/download_manifest.csv");
    core::ManifestReader reader(text);
    platform::csv::Row record;
    std::optional<core::ManifestRow> found;
    while (reader.next(record)) {
      if (auto row = core::read_manifest_row(reader.header(), record); row && row->panoid == panoid) found = *row;
    }
    return found;
  }

  core::JobStatus status_of(const std::string& job_id) {
    auto value = snapshot(job_id);
    EXPECT_TRUE(value) << value.error().message();
    return *json::read_record<core::JobStatus>(json::View(*value));
  }

  // Polls as the front end does until the job is in one of its final states; `pause` 0 asks again at once, as a
  // script that starts the next job the moment this one ends would.
  core::JobStatus await_end(const std::string& job_id, std::chrono::milliseconds pause = 5ms) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      core::JobStatus status = status_of(job_id);
      if (core::is_final(status.state)) return status;
      if (pause > 0ms) std::this_thread::sleep_for(pause);
      else std::this_thread::yield();
    }
    ADD_FAILURE() << "job " << job_id << " did not end";
    return status_of(job_id);
  }

  std::unique_ptr<FakeStreetView> fake_;
  platform::process::FixedEnvironment environment_;
  std::unique_ptr<Services> services_ = std::make_unique<Services>(1, environment_);
  core::JobConfig config_;
};

TEST_F(JobCommands, StartRefusesWithoutIdsOrOutputAndFilesNothing) {
  core::JobConfig no_ids = config_;
  no_ids.output_dir = "  ";
  EXPECT_EQ(start(no_ids).error().message(), "No panoids found in selected sources.");
  core::JobConfig blank_output = with_ids("PanoAAAAAAA");
  blank_output.output_dir = " \t ";
  EXPECT_EQ(start(blank_output).error().message(), "Output directory is required.");
  core::JobConfig bad_mode = with_ids("PanoAAAAAAA");
  bad_mode.source_size_mode = "huge";
  EXPECT_FALSE(start(bad_mode));
  for (std::string name : {std::string("{panoid}\0.jpg", 12), std::string("{panoid}.jpg\0", 13)}) {
    core::JobConfig nul_name = with_ids("PanoAAAAAAA");
    nul_name.naming_template = name;
    EXPECT_EQ(start(nul_name).error().message(), "Path contains a NUL character");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(fake_->requests(), 0u);

  EXPECT_EQ(snapshot("nope").error().message(), "Job was not found.");
  EXPECT_EQ(cancel("nope").error().message(), "Job was not found.");
  EXPECT_EQ(retry(config_, "nope", {}).error().message(), "Previous job was not found.");
}

TEST_F(JobCommands, JobsRunToCompletionUnderTheirOwnIdsAndStayFiled) {
  const core::JobConfig config = with_ids("PanoAAAAAAA\nPanoBBBBBBB\nPanoMissing");
  core::JobConfig elsewhere = config;  // one job writes a folder at a time
  elsewhere.output_dir = (dir_ / "elsewhere").string();
  auto first = start(config);
  auto second = start(elsewhere);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->size(), 36u);
  {
    core::JobStatus queued = status_of(*first);
    EXPECT_EQ(queued.id, *first);
    EXPECT_EQ(queued.total, 3u);
  }
  core::JobStatus done = await_end(*first);
  EXPECT_EQ(done.state, core::JobState::completed);
  EXPECT_EQ(done.success + done.exists, 2u);
  EXPECT_EQ(done.completed, 3u);
  await_end(*second);

  // A finished job keeps its final status; cancelling it only sets the flag.
  const json::Value before = *snapshot(*first);
  ASSERT_TRUE(cancel(*first));
  EXPECT_EQ(*snapshot(*first), before);
  EXPECT_TRUE(jobs().at(*first).cancel_flag.is_set());
  EXPECT_EQ(jobs().size(), 2u);
}

// A clock that moves a second at each reading.
std::int64_t ticking_millis() {
  static std::atomic<std::int64_t> now{1'700'000'000'000};
  return now.fetch_add(1000);
}

TEST_F(JobCommands, TheListTellsEachJobsFolderAndAgeNewestFirst) {
  EXPECT_TRUE(list_download_jobs({}, *services_)->jobs.empty());
  services_->unix_millis = ticking_millis;
  core::JobConfig first = with_ids("PanoAAAAAAA");
  core::JobConfig second = with_ids("PanoBBBBBBB");
  second.output_dir = (dir_ / "second").string();
  auto older = start(first);
  auto newer = start(second);
  ASSERT_TRUE(older && newer);
  await_end(*older);
  await_end(*newer);
  const JobList list = *list_download_jobs({}, *services_);
  ASSERT_EQ(list.jobs.size(), 2u);
  EXPECT_EQ(list.jobs[0].id, *newer);
  EXPECT_EQ(list.jobs[0].output_dir, second.output_dir);
  EXPECT_EQ(list.jobs[0].state, core::JobState::completed);
  EXPECT_EQ(list.jobs[1].id, *older);
  EXPECT_EQ(list.jobs[1].output_dir, first.output_dir);
  EXPECT_LT(list.jobs[1].started_at_millis, list.jobs[0].started_at_millis);
  // Read on the clock of the starts: a page tells each job's age from it, whatever its own clock says.
  EXPECT_GT(list.server_time_millis, list.jobs[0].started_at_millis);
}

// The tokens go through the command table, read with the arguments as the page sends them, and come back in the list
// as the page reads it: with the job whose start sent one, left out of any other.
TEST_F(JobCommands, EachJobIsListedWithTheTokenOfItsOwnStart) {
  const auto run = [&](std::string_view name, json::Value args) {
    auto answer = find_command(name)->run(name, args, *services_, Caller{});
    EXPECT_TRUE(answer && answer->is_string()) << name << ": " << (answer ? answer->dump() : answer.error().message());
    return answer && answer->is_string() ? answer->get<std::string>() : std::string();
  };
  const auto elsewhere = [&](std::string folder) {
    core::JobConfig config = with_ids("PanoBBBBBBB");
    config.output_dir = (dir_ / folder).string();
    return json::to_value(config);
  };
  const std::string uuid = platform::text::new_uuid_v4();
  const std::string longest = std::string(63, 'A') + "-" + std::string(63, '9') + "_";
  const std::string first =
      run("start_download", {{"config", json::to_value(with_ids("PanoMissing\nPanoAAAAAAA"))}, {"startToken", uuid}});
  await_end(first);
  const std::map<std::string, std::optional<std::string>> expected = {
      {first, uuid},
      {run("retry_failed", {{"config", json::to_value(config_)}, {"jobId", first}, {"startToken", "retry_01"}}),
       "retry_01"},
      {run("start_download", {{"config", elsewhere("plain")}}), std::nullopt},
      {run("start_download", {{"config", elsewhere("null")}, {"startToken", nullptr}}), std::nullopt},
      {run("start_download", {{"config", elsewhere("longest")}, {"startToken", longest}}), longest},
  };
  ASSERT_EQ(expected.size(), 5u);
  for (const auto& [id, token] : expected) await_end(id);

  const json::Value listed = json::to_value(*list_download_jobs({}, *services_));
  std::map<std::string, std::optional<std::string>> found;
  for (const json::Value& job : listed["jobs"]) {
    found[job["id"]] = job.contains("startToken") ? std::optional<std::string>(job["startToken"]) : std::nullopt;
  }
  EXPECT_EQ(found, expected);
}

TEST_F(JobCommands, CancelTurnsTheJobCancellingAtOnceAndItEndsCancelled) {
  fake_->script_metadata("PanoSlowOne", {Fault::stall_for(20s)});
  auto job = start(with_ids("PanoSlowOne"));
  ASSERT_TRUE(job);
  // Cancel while the metadata request hangs.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fake_->metadata_requests("PanoSlowOne") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(cancel(*job));
  const core::JobStatus cancelling = status_of(*job);
  // The job may already have noticed the flag; until then it reads "cancelling" with one time stamp for both.
  if (cancelling.state == core::JobState::cancelling) {
    ASSERT_TRUE(cancelling.cancelling_started_at_millis.has_value());
    EXPECT_EQ(cancelling.cancelling_started_at_millis, cancelling.last_cancel_check_millis);
  }
  EXPECT_EQ(await_end(*job).state, core::JobState::cancelled);

  // Without a checkpoint there is nothing to resume; the cancelled run left one.
  EXPECT_EQ(resume_download({with_ids("PanoBBBBBBB")}, *services_).error().message(),
            "No resumable checkpoint was found for this input and output directory.");
  auto resumed = resume_download({with_ids("PanoSlowOne")}, *services_);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_NE(*resumed, *job);
  EXPECT_EQ(await_end(*resumed).state, core::JobState::completed);
}

TEST_F(JobCommands, CancelStampsOnlyQueuedOrRunningJobs) {
  // Filed by hand, with no job behind them, so nothing else moves their state.
  using core::JobState;
  for (JobState job_state :
       {JobState::queued, JobState::running, JobState::cancelling, JobState::completed, JobState::failed}) {
    const std::string state(platform::json::enum_name(job_state));
    JobHandle handle{core::new_job_status(state, 1, "/out", 0), platform::sync::CancelFlag()};
    handle.status->status.state = job_state;
    if (state == "cancelling") handle.status->status.cancelling_started_at_millis = 42;
    jobs().emplace(state, handle);
    ASSERT_TRUE(cancel(state));
    const core::JobStatus& after = handle.status->status;
    EXPECT_TRUE(handle.cancel_flag.is_set()) << state;
    if (state == "queued" || state == "running") {
      EXPECT_EQ(after.state, core::JobState::cancelling);
      ASSERT_TRUE(after.cancelling_started_at_millis.has_value());
      EXPECT_GT(*after.cancelling_started_at_millis, 0);
      EXPECT_EQ(after.cancelling_started_at_millis, after.last_cancel_check_millis);
    } else {
      EXPECT_EQ(after.state, job_state);
      EXPECT_EQ(after.cancelling_started_at_millis, state == "cancelling" ? std::optional<std::int64_t>(42)
                                                                          : std::nullopt);
    }
  }
}

TEST_F(JobCommands, RetryStartsANewJobOverTheFailedIds) {
  auto job = start(with_ids("PanoMissing\nPanoAAAAAAA\nPanoGoneToo"));
  ASSERT_TRUE(job);
  const core::JobStatus done = await_end(*job);
  ASSERT_TRUE(done.failed_retry_path.has_value());
  const std::string categories = read("out/failed_retries.json");
  ASSERT_NE(categories.find("no_streetview"), std::string::npos) << categories;

  EXPECT_EQ(retry(config_, *job, {"tile_error"}).error().message(),
            "No failed panoids matched the selected retry filters.");
  core::JobConfig mapillary = config_;
  mapillary.provider = "mapillary";
  EXPECT_EQ(retry(mapillary, *job, {"nothing-matches"}).error().message(),
            "重试记录的数据来源与当前选择不一致");

  core::JobConfig given = with_ids("PanoBBBBBBB");  // replaced by the failed ids
  given.input_paths = {"/nowhere/ids.txt"};
  auto retried = retry(given, *job, {});
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(status_of(*retried).total, 2u);
  EXPECT_EQ(await_end(*retried).completed, 2u);

  // A plain id list is used as an input file, categories ignored.
  {
    std::lock_guard lock(jobs().at(*job).status->mutex);
    jobs().at(*job).status->status.failed_retry_path.reset();
  }
  auto from_list = retry(config_, *job, {"tile_error"});
  ASSERT_TRUE(from_list) << from_list.error().message();
  EXPECT_EQ(status_of(*from_list).total, 2u);
  await_end(*from_list);
  {
    std::lock_guard lock(jobs().at(*job).status->mutex);
    jobs().at(*job).status->status.failed_list_path.reset();
  }
  EXPECT_EQ(retry(config_, *job, {}).error().message(),
            "No failed panoid list is available for this job.");
}

// A run on a controller's workers is no job of this engine's: its retry takes the lists its end left in the folder.
TEST_F(JobCommands, ARetryOfARunOnWorkersTakesTheListsInItsFolder) {
  RetryArgs args{config_, "dj_elsewhere", {}};
  args.from_output_folder = true;
  EXPECT_EQ(retry_failed(args, *services_).error().message(),
            fmt::format("no failed panoid list found in {} (expected failed_retries.json or failed_panoids.txt)",
                        config_.output_dir));
  put("out/failed_panoids.txt", "PanoMissing\nPanoAAAAAAA\n");
  put("out/failed_retries.json",
      "[\n  {\n    \"provider\": \"google\",\n    \"panoid\": \"PanoAAAAAAA\",\n    \"category\": \"tile_error\",\n"
      "    \"stage\": \"tiles\",\n    \"message\": \"tile x=0 y=0 failed\",\n    \"attempts\": 1\n  }\n]");
  args.retry_categories = {"tile_error"};
  auto retried = retry_failed(args, *services_);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(status_of(*retried).total, 1u);
  EXPECT_EQ(await_end(*retried).completed, 1u);
}

// failed_retries.json lies in the user's folder: whatever else stands at its name (a device, a FIFO, a link, a file
// larger than such a list can be) is refused at once with a text naming it, never read without end nor waited on,
// and no job starts.
TEST_F(JobCommands, ARetryWhoseFailedListIsNoPlainListIsRefusedAtOnce) {
  auto job = start(with_ids("PanoMissing\nPanoAAAAAAA"));
  ASSERT_TRUE(job);
  ASSERT_TRUE(await_end(*job).failed_retry_path.has_value());
  const std::filesystem::path list = dir_ / "out" / "failed_retries.json";
  const std::filesystem::path large = dir_ / "large.json";
  const std::string refusal = list.string() +
                              " is not a regular file; Garvik keeps this folder's list of failed panoramas there: move "
                              "it away, or choose another output folder";
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"a link to a device", [&] { std::filesystem::create_symlink("/dev/zero", list); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(list.c_str(), 0644), 0); }},
      {"a link to a plain list", [&] {
         put("kept.json", "[]");
         std::filesystem::create_symlink(dir_ / "kept.json", list);
       }},
      {"a folder", [&] { std::filesystem::create_directory(list); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(list);
    make();
    EXPECT_EQ(retry(config_, *job, {}).error().message(), refusal);
  }
  // A sparse file: its size alone refuses it, and not a byte of it is read.
  std::filesystem::remove_all(list);
  put("out/failed_retries.json", "");
  ASSERT_EQ(::truncate(list.c_str(), (off_t{1} << 30) + 1), 0);
  EXPECT_EQ(retry(config_, *job, {}).error().message(),
            list.string() + " is larger than a list of failed panoramas can be");
  EXPECT_EQ(jobs().size(), 1u);
}

// A job lets go of its folder before it reads as ended, so a script or a "Retry failed" that starts the next job
// into the folder that moment is never refused by the job that just ended.
TEST_F(JobCommands, TheNextJobIntoTheFolderStartsTheMomentTheLastReadsAsEnded) {
  std::string last;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    core::JobConfig config = with_ids(round % 2 == 0 ? "PanoAAAAAAA\nPanoMissing" : "PanoBBBBBBB");
    config.overwrite = round % 4 == 1;
    auto job = last.empty() || round % 3 != 0 ? start(config) : retry(config, last, {});
    ASSERT_TRUE(job) << job.error().message();
    const core::JobStatus ended = await_end(*job, 0ms);
    ASSERT_NE(ended.state, core::JobState::failed) << (ended.recent_errors.empty() ? "" : ended.recent_errors.back());
    if (ended.failed_retry_path) last = *job;
  }
}

// A `.garvik` that is not a folder would leave a job without its lock, claims and checkpoints: the preview, the
// start and the resume refuse it with one text, and nothing is written.
TEST_F(JobCommands, AnOutputFolderWhoseRecordsFolderIsNotAFolderIsRefusedByThePreviewStartAndResumeAlike) {
  const std::filesystem::path records = dir_ / "out" / ".garvik";
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"a file", [&] { put("out/.garvik", "not a folder"); }},
      {"a link to a folder",
       [&] {
         std::filesystem::create_directories(dir_ / "records");
         std::filesystem::create_directory_symlink(dir_ / "records", records);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(records.c_str(), 0644), 0); }},
  };
  const std::string refusal = records.string() +
                              " is not a plain folder; Garvik keeps this folder's job records and name claims there: "
                              "move it away, or choose another output folder";
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(dir_ / "out");
    std::filesystem::remove_all(dir_ / "records");
    std::filesystem::create_directories(dir_ / "out");
    make();
    const auto before = listing(dir_);
    auto preview = preflight_download({with_ids("PanoAAAAAAA")}, *services_);
    ASSERT_TRUE(preview);
    EXPECT_FALSE(preview->can_start);
    EXPECT_EQ(preview->output_dir_status, "blocked");
    EXPECT_EQ(preview->output_dir_message, refusal);
    EXPECT_EQ(start(with_ids("PanoAAAAAAA")).error().message(), refusal);
    EXPECT_EQ(resume_download({with_ids("PanoAAAAAAA")}, *services_).error().message(), refusal);
    EXPECT_EQ(listing(dir_), before);
  }
  EXPECT_EQ(fake_->requests(), 0u);
}

// While another program writes the folder, the preview of a run here and of one on workers, the start and the resume
// all refuse it with the start's one text, and nothing is fetched or written; once it lets go, the start goes ahead.
TEST_F(JobCommands, AFolderAnotherJobWritesIsRefusedByBothPreviewsTheStartAndTheResumeAlike) {
  const core::JobConfig config = with_ids("PanoAAAAAAA");
  auto held = garvik::testing::hold_folder_lock(dir_ / "out", "garvik-tui pid 4242");
  ASSERT_TRUE(held);
  const std::string refusal = core::folder_busy_error(dir_ / "out", "garvik-tui pid 4242");
  const auto before = listing(dir_);
  for (bool on_workers : {false, true}) {
    SCOPED_TRACE(on_workers ? "on workers" : "here");
    auto preview = preflight_download({config, on_workers}, *services_);
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(preview->output_dir_status, "blocked");
    EXPECT_EQ(preview->output_dir_message, refusal);
    EXPECT_FALSE(preview->can_start);
  }
  EXPECT_EQ(start(config).error().message(), refusal);
  EXPECT_EQ(resume_download({config}, *services_).error().message(), refusal);
  EXPECT_EQ(listing(dir_), before);
  EXPECT_EQ(fake_->requests(), 0u);

  held.reset();
  auto started = start(config);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(await_end(*started).state, core::JobState::completed);
}

// What the preview lets through the start takes and the job completes, writing the first image where the preview
// said; what the preview blocks the start refuses in the preview's words followed by the way on, writing nothing.
TEST_F(JobCommands, ThePreviewAndTheStartAgreeOnEveryOutputFolderAndTemplate) {
  std::filesystem::create_directories(dir_ / "locked");
  put("a-file", "not a folder");
  const garvik::testing::ReadOnlyFolder locked(dir_ / "locked");
  struct Case {
    std::string name = {};
    std::filesystem::path output_dir = {};
    std::string naming_template = "{panoid}.jpg";
    std::uint8_t zoom = 0;
    std::string status = {};   // the preview's
    std::string message = {};  // the preview's message begins so; the start's refusal begins with the whole message
    std::string step = {};     // what the start's refusal says after the message
    std::filesystem::path written = {};  // the first image, below the output folder, when the job runs
    bool read_only = false;
  };
  const std::string locked_dir = (dir_ / "locked").string();
  const Case cases[] = {
      {.name = "read-only folder", .output_dir = dir_ / "locked", .status = "blocked",
       .message = "Output directory already exists, but this server cannot write in " + locked_dir + ": ",
       .read_only = true},
      {.name = "new folder in a read-only one", .output_dir = dir_ / "locked" / "new", .status = "blocked",
       .message = "Output directory cannot be created: this server cannot write in " + locked_dir + ": ",
       .read_only = true},
      {.name = "a file", .output_dir = dir_ / "a-file", .status = "blocked",
       .message = "Output path exists but is not a directory.",
       .step = (dir_ / "a-file").string() + " is a file: choose a folder"},
      {.name = "a folder in a file", .output_dir = dir_ / "a-file" / "out", .status = "blocked",
       .message = "Output directory cannot be created: " + (dir_ / "a-file").string() + " is not a folder."},
      {.name = "relative", .output_dir = "garvik-relative-output-folder", .status = "blocked",
       .message = "Parent directory does not exist.",
       .step = "\"garvik-relative-output-folder\" is a relative path, taken from the server's working folder"},
      {.name = "missing parent", .output_dir = dir_ / "none" / "out", .status = "blocked",
       .message = "Parent directory does not exist.",
       .step = "Create " + (dir_ / "none").string() + " first, or choose another output folder."},
      {.name = "zoom 0", .output_dir = dir_ / "zoom", .naming_template = "{panoid}_z{zoom}.jpg", .zoom = 0,
       .status = "creatable", .message = "Output directory will be created.",
       .written = "PanoAAAAAAA_z0.jpg"},
      {.name = "template above the folder", .output_dir = dir_ / "up", .naming_template = "../{panoid}.jpg",
       .status = "creatable",
       .message = "Output directory will be created.", .written = "_/PanoAAAAAAA.jpg"},
      {.name = "absolute template", .output_dir = dir_ / "abs", .naming_template = "/abs/{panoid}.jpg",
       .status = "creatable",
       .message = "Output directory will be created.", .written = "abs/PanoAAAAAAA.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.read_only && !locked.why_not().empty()) continue;
    core::JobConfig config = with_ids("PanoAAAAAAA\nPanoBBBBBBB");
    config.output_dir = c.output_dir.string();
    config.naming_template = c.naming_template;
    config.zoom = c.zoom;
    const auto before = listing(dir_);
    auto preview = preflight_download({config}, *services_);
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(preview->output_dir_status, c.status);
    EXPECT_TRUE(preview->output_dir_message.starts_with(c.message)) << preview->output_dir_message;
    auto started = start(config);
    EXPECT_EQ(preview->can_start, started.has_value());
    if (!started) {
      EXPECT_EQ(listing(dir_), before);
      const std::string& refusal = started.error().message();
      EXPECT_TRUE(refusal.starts_with(preview->output_dir_message)) << refusal;
      EXPECT_NE(refusal.find(c.step), std::string::npos) << refusal;
      continue;
    }
    EXPECT_EQ(await_end(*started).state, core::JobState::completed);
    ASSERT_TRUE(preview->sample_output_path);
    EXPECT_EQ(*preview->sample_output_path, (c.output_dir / c.written).string());
    EXPECT_TRUE(std::filesystem::is_regular_file(c.output_dir / c.written));
  }
  if (!locked.why_not().empty()) GTEST_SKIP() << "read-only rows not tried: " << locked.why_not();
}

// Whatever stands at a present image's name or at its depth map's name, the preview and the local job end at once
// and tell it in the panorama's row, reading nothing outside the folder: at the image's name nothing is present, so
// the preview counts none and the job downloads the panorama again in its place (a folder there fails the item); at
// the depth map's name the image exists and its depth map is an error naming the place.
TEST_F(JobCommands, HostileKindsAtAPresentImageOrItsDepthMapAreToldInTheRow) {
  // One size only, so that the automatic size mode asks for the size a first run in manual mode wrote.
  fake_->add(FakePanorama{.panoid = "PanoSmall01", .levels = {{512, 256}}});
  core::JobConfig config = with_ids("PanoSmall01");
  config.save_depth_maps = true;
  auto job = [&](const char* mode) {
    config.source_size_mode = mode;
    auto started = start(config);
    EXPECT_TRUE(started) << started.error().message();
    EXPECT_EQ(await_end(*started).state, core::JobState::completed);
    return manifest_row("PanoSmall01").value_or(core::ManifestRow{});
  };
  ASSERT_EQ(job("manual").status, "success");
  const auto image = dir_ / "out/PanoSmall01.jpg";
  const auto depth = dir_ / "out/PanoSmall01.depthmap.png";
  const std::string image_bytes = read("out/PanoSmall01.jpg");
  const std::string depth_bytes = read("out/PanoSmall01.depthmap.png");
  const auto outside_jpeg = put("outside/o.jpg", image_bytes);
  const auto outside_png = put("outside/o.png", depth_bytes);
  const std::string refusal = depth.string() +
                              " is not a regular file; Garvik keeps this folder's depth maps there: move it away, or "
                              "choose another output folder";
  for (const auto& kind : garvik::testing::hostile_kinds()) {
    SCOPED_TRACE(kind.name);
    std::filesystem::remove_all(image);
    kind.make(image, outside_jpeg);
    config.source_size_mode = "manual";
    auto preview = preflight_download({config}, *services_);
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(preview->existing_matching_count, 0u);
    const core::ManifestRow again = job("manual");
    if (kind.name == "a folder") {
      EXPECT_EQ(again.status, "failed");
      EXPECT_EQ(again.error, "Is a directory (os error 21)");
    } else {
      EXPECT_EQ(again.status, "success");
      EXPECT_EQ(read("out/PanoSmall01.jpg"), image_bytes);
    }
    std::filesystem::remove_all(image);
    put("out/PanoSmall01.jpg", image_bytes);

    std::filesystem::remove_all(depth);
    kind.make(depth, outside_png);
    const core::ManifestRow present = job("auto");
    EXPECT_EQ(present.status, "exists");
    EXPECT_EQ(present.depth_map_status, "error");
    EXPECT_EQ(present.depth_map_error, kind.name == "a large sparse file"
                                           ? depth.string() + " is larger than a depth map can be (2097152 B at most)"
                                           : refusal);
    std::filesystem::remove_all(depth);
    put("out/PanoSmall01.depthmap.png", depth_bytes);
  }
  EXPECT_EQ(read("outside/o.jpg"), image_bytes);
  EXPECT_EQ(read("outside/o.png"), depth_bytes);
}

}  // namespace
}  // namespace garvik::commands
