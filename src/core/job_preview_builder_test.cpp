/*
 * Checks the preflight answer against real temporary folders: what is counted, estimated and
 * warned of, and whether a job may start. The tests set up folders, image files, locks or a
 * checkpoint under dir_, describe a job with a JobConfig and generated ids, and compare the status
 * words, numbers and texts that come back. Where another component answers the same question, as
 * folder_busy_error and the engine's validate_source do, both answers are compared so that the
 * texts cannot drift apart. A FixedEnvironment keeps the variables of the real process out of a
 * result.
 */
#include "core/job_preview_builder.h"

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "core/checkpoint_file.h"
#include "core/download_job.h"
#include "core/engine.h"
#include "core/input_hash.h"
#include "core/streetview_provider.h"
#include "core/testing/held_folder_lock.h"
#include "core/testing/read_only_folder.h"
#include "core/testing/temp_dir.h"
#include "platform/fs/write_access.h"

namespace garvik::core {
namespace {

using Preview = testing::TempDirTest;
using platform::process::FixedEnvironment;

// The numbering starts at zero and is padded to seven digits, so ids(3) gives Pano0000000 to
// Pano0000002. Tests that put Pano0000001.jpg in a folder rely on this to have it match an input.
InputSummary ids(std::size_t n) {
  InputSummary s;
  for (std::size_t i = 0; i < n; ++i) s.panoids.push_back(fmt::format("Pano{:07}", i));
  s.count = n;
  return s;
}

TEST_F(Preview, OutputDirectoryStates) {
  put("file.txt", "x");
  struct Case {
    std::string dir, status, message;
  } cases[] = {
      {"   ", "missing", "Choose an output directory before starting."},
      {(dir_ / "new").string(), "creatable", "Output directory will be created."},
      {(dir_ / "no/such").string(), "blocked", "Parent directory does not exist."},
      {(dir_ / "file.txt").string(), "blocked", "Output path exists but is not a directory."},
      {" " + dir_.string() + " ", "ready", "Output directory already exists."},
      {"relative-only", "blocked", "Parent directory does not exist."},
  };
  // The inputs are the same three ids throughout, so the folder alone decides the outcome. The
  // blank path is trimmed to nothing and reads as "missing", which is not "blocked" but cannot
  // start either.
  for (const auto& c : cases) {
    JobConfig config;
    config.output_dir = c.dir;
    auto preview = preview_job(config, ids(3));
    EXPECT_EQ(preview.output_dir_status, c.status) << c.dir;
    EXPECT_EQ(preview.output_dir_message, c.message) << c.dir;
    EXPECT_EQ(preview.can_start, c.status == "creatable" || c.status == "ready") << c.dir;
  }
}

// A folder another job writes is blocked in the words its start is refused with, for a run here and one on workers
// alike; what the folder holds is still counted. A lock file an ended job left behind holds nothing back, and a look
// at a folder written before locks existed makes no lock file there.
TEST_F(Preview, AFolderAnotherJobWritesIsBlockedInTheStartsWordsWhereverTheRunGoes) {
  put("Pano0000001.jpg", "\xFF\xD8\xFF rest");
  JobConfig config;
  config.output_dir = " " + dir_.string() + " ";
  config.naming_template = "{panoid}.jpg";
  const struct {
    const char* what;
    std::string holder;  // as the lock file holds it
    std::string shown;   // as the refusal names it
  } holders[] = {
      {"a local job", "garvik-tui pid 4242", "garvik-tui pid 4242"},
      {"the controller", "garvik-controller pid 77", "garvik-controller pid 77"},
      {"a holder that wrote nothing", "", "a running program"},
  };
  // Three holders and two places give six passes over one folder. The lock is taken anew in each,
  // because the end of a pass releases it.
  for (const auto& h : holders) {
    for (RunPlace place : {RunPlace::local, RunPlace::workers}) {
      SCOPED_TRACE(fmt::format("{}, {}", h.what, place == RunPlace::local ? "here" : "on workers"));
      auto held = testing::hold_folder_lock(dir_, h.holder);
      ASSERT_TRUE(held);
      // A holder that wrote no line of its own: the one an earlier holder left is emptied.
      if (h.holder.empty()) std::filesystem::resize_file(dir_ / ".garvik" / "folder.lock", 0);
      const JobPreview busy = preview_job(config, ids(3), platform::process::process_environment(), place);
      EXPECT_EQ(busy.output_dir_status, "blocked");
      EXPECT_EQ(busy.output_dir_message, folder_busy_error(dir_, h.shown));
      EXPECT_FALSE(busy.can_start);
      EXPECT_EQ(busy.existing_matching_count, 1u);
      // Equality with the bare busy message also shows that no next step was appended to it.
      EXPECT_EQ(output_folder_refusal(busy, config.output_dir), folder_busy_error(dir_, h.shown));
      // Only the lock changes between the two previews. It must be released before the second,
      // which would otherwise still be blocked.
      held.reset();
      const JobPreview free = preview_job(config, ids(3), platform::process::process_environment(), place);
      EXPECT_EQ(free.output_dir_status, "ready");
      EXPECT_TRUE(free.can_start);
    }
  }

  // The folder has its records directory but no lock file, and the preview must find it ready
  // without creating one.
  const std::filesystem::path unlocked = dir_ / "written-before-locks";
  std::filesystem::create_directories(unlocked / ".garvik");
  config.output_dir = unlocked.string();
  EXPECT_EQ(preview_job(config, ids(3)).output_dir_status, "ready");
  EXPECT_FALSE(std::filesystem::exists(unlocked / ".garvik" / "folder.lock"));
}

TEST_F(Preview, NormalisedSettingsEstimatesAndWarnings) {
  JobConfig config;
  config.output_dir = dir_.string();
  config.auto_workers = true;
  config.jpeg_quality = 40;
  config.request_timeout_secs = 3;
  config.naming_template = "{foo}_{panoid}";
  InputSummary inputs = ids(30);
  // The ids themselves are all distinct and well formed. The preview has to report these two
  // counts from the summary rather than work them out from the list.
  inputs.duplicate_count = 2;
  inputs.invalid_count = 1;
  auto preview = preview_job(config, inputs);
  EXPECT_EQ(preview.normalized_workers, 12u);
  EXPECT_EQ(preview.normalized_jpeg_quality, 50);
  EXPECT_EQ(preview.normalized_timeout_secs, 5u);
  // Each item counts as 32 tile requests, so 30 items make 960. At 262144 pixels a tile, one
  // panorama comes to 8388608, the figure written out in the loop further down.
  EXPECT_EQ(preview.estimated_tile_requests, 30u * 32);
  EXPECT_EQ(preview.estimated_pixels_per_panoid, 32u * 262144);
  EXPECT_EQ(preview.template_unknown_tokens, std::vector<std::string>{"foo"});
  EXPECT_FALSE(preview.can_start);
  // Comparing the whole list fixes the order of the warnings as well as their wording, so a
  // warning added for any of these settings needs its place here too.
  EXPECT_EQ(preview.warnings,
            (std::vector<std::string>{"Auto workers selected 12 workers.", "JPEG quality will be clamped to 50.",
                                      "Timeout will be raised to 5 seconds.", "2 duplicate panoids will be skipped.",
                                      "1 non-panoid lines were ignored.", "Unknown naming tokens: foo."}));

  JobConfig manual;
  manual.output_dir = dir_.string();
  // 0 is raised to 1 and 300 lowered to 256, each with a warning, while 16 passes unchanged and
  // silently. The estimates stay at 10 x 32 = 320 requests, since the number of workers does not
  // alter the work.
  for (auto [workers, expected] : {std::pair{0, 1}, {300, 256}, {16, 16}}) {
    manual.workers = workers;
    auto p = preview_job(manual, ids(10));
    EXPECT_EQ(p.normalized_workers, static_cast<std::uint64_t>(expected));
    EXPECT_EQ(p.warnings.empty(), workers == 16);
    EXPECT_EQ(p.estimated_tile_requests, 320u);
    EXPECT_EQ(p.estimated_pixels_per_panoid, 8388608u);
  }
  manual.zoom = 9;
  EXPECT_EQ(preview_job(manual, ids(1)).estimated_tile_requests, 2048u);
  // The size of each image is not known until its metadata is read, so the estimate is 0 and a
  // warning says why. The loop left workers at 16, which draws no warning that could come before
  // this one.
  manual.source_size_mode = "auto";
  auto automatic = preview_job(manual, ids(10));
  EXPECT_EQ(automatic.estimated_tile_requests, 0u);
  EXPECT_EQ(automatic.warnings.front(), "自动来源尺寸将在读取每张影像元信息后确定。");
}

TEST_F(Preview, ExistingFilesAndResumableCheckpoint) {
  JobConfig config;
  config.output_dir = dir_.string();
  InputSummary inputs = ids(10);
  // One name carries a _z3 suffix and the other is the bare id; both must be counted as existing.
  put("Pano0000001_z3.jpg", "\xFF\xD8\xFF rest");
  put("Pano0000002.jpg", "\xFF\xD8\xFF rest");

  JobContext context;
  context.config = config;
  context.job_id = "earlier";
  context.checkpoint_path = checkpoint_path(dir_, "earlier");
  context.folder = *OutputFolder::open(dir_);
  // The hash is taken over the same configuration and ids that the preview is given below, so the
  // checkpoint belongs to the job being previewed.
  context.input_hash = input_hash(config, inputs.panoids);
  context.item_count = inputs.panoids.size();
  // No rows are recorded, which is why the warning speaks of 0 completed and 10 unfinished. The
  // two image files in the folder do not count as completed in the checkpoint.
  ASSERT_TRUE(write_checkpoint(context, {}, "running", "tiles"));

  auto preview = preview_job(config, inputs);
  EXPECT_EQ(preview.existing_matching_count, 2u);
  ASSERT_TRUE(preview.resumable_checkpoint);
  EXPECT_EQ(preview.resumable_checkpoint->job_id, "earlier");
  EXPECT_EQ(preview.warnings, (std::vector<std::string>{"2 existing matching files will be skipped.",
                                                        "Resumable checkpoint found: 0 completed, 10 unfinished."}));
  config.overwrite = true;
  EXPECT_EQ(preview_job(config, inputs).existing_matching_count, 0u);
}

// A run on workers keeps what a local run keeps, files of an earlier template's names included: its preview counts
// and words them alike, and none in automatic size mode or with overwrite.
TEST_F(Preview, ARunOnWorkersCountsWhatALocalRunCounts) {
  put("earlier/Pano0000001.jpg", "\xFF\xD8\xFF rest");  // an earlier run's template
  put("earlier/Pano0000002.jpg", "\xFF\xD8\xFF rest");
  put("Pano0000003.jpg", "\xFF\xD8\xFF rest");
  JobConfig config;
  config.output_dir = dir_.string();
  config.naming_template = "{panoid}.jpg";
  // The ids run from 0 to 4, so all three files match. Two of them lie in a subfolder where the
  // current template would not put them.
  const InputSummary inputs = ids(5);

  for (RunPlace place : {RunPlace::local, RunPlace::workers}) {
    auto preview = preview_job(config, inputs, FixedEnvironment{}, place);
    EXPECT_EQ(preview.existing_matching_count, 3u);
    EXPECT_EQ(preview.warnings, std::vector<std::string>{"3 existing matching files will be skipped."});
    EXPECT_TRUE(preview.can_start);
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one braced list.
    for (auto change : {+[](JobConfig& c) { c.source_size_mode = "auto"; }, +[](JobConfig& c) { c.overwrite = true; }}) {
      JobConfig changed = config;
      change(changed);
      auto other = preview_job(changed, inputs, FixedEnvironment{}, place);
      EXPECT_EQ(other.existing_matching_count, 0u);
      // Only the warning about skipped files must be gone; others, such as the one for automatic
      // size, may remain.
      EXPECT_TRUE(std::ranges::none_of(other.warnings, [](const std::string& w) { return w.find("skipped") != std::string::npos; }));
    }
  }
}

// Answers as a refused system call does, with -1 and the reason in errno.
int refuse_eperm(const char*, int) {
  errno = EPERM;
  return -1;
}
int refuse_enosys(const char*, int) {
  errno = ENOSYS;
  return -1;
}

// Older container filters refuse faccessat2 (which AT_EACCESS needs) with EPERM or ENOSYS: a folder is judged all the
// same, by the older call or else by a file with no name made there, and nothing is left in it.
TEST_F(Preview, AFolderIsJudgedWhereTheKernelRefusesTheQuestion) {
  std::filesystem::create_directories(dir_ / "open");
  std::filesystem::create_directories(dir_ / "locked");
  const garvik::testing::ReadOnlyFolder locked(dir_ / "locked");
  // The access questions are set for the whole process, so the destructor resets them on every way
  // out, including the early return of GTEST_SKIP. Later tests would otherwise inherit the
  // refusals.
  struct Restore {
    ~Restore() { platform::fs::set_access_questions({}); }
  } restore;
  // A question left out of a case keeps its default, so in the first two cases the older call can
  // still answer. In the last two neither can.
  const struct Case {
    const char* name;
    platform::fs::AccessQuestions questions;
  } cases[] = {
      {"the newer call refused with EPERM", {.effective = refuse_eperm}},
      {"the newer call refused with ENOSYS", {.effective = refuse_enosys}},
      {"both refused with ENOSYS", {.effective = refuse_enosys, .real = refuse_enosys}},
      {"both refused with EPERM", {.effective = refuse_eperm, .real = refuse_eperm}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fs::set_access_questions(c.questions);
    EXPECT_EQ(check_output_dir((dir_ / "open").string()).status, "ready");
    EXPECT_EQ(check_output_dir((dir_ / "open" / "new").string()).status, "creatable");
    // This comes after both checks, so it shows that neither the folder "new" nor a trial file was
    // left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "open"));
    // A non-empty reason means the folder could not be made read-only here. The checks on the open
    // folder still run for all four cases, and the skip is reported only after the loop.
    if (!locked.why_not().empty()) continue;
    const OutputDirCheck refused = check_output_dir((dir_ / "locked").string());
    EXPECT_EQ(refused.status, "blocked");
    // Only the beginning is compared, because the reason after the colon comes from the system.
    EXPECT_TRUE(refused.message.starts_with("Output directory already exists, but this server cannot write in " +
                                            (dir_ / "locked").string() + ": "))
        << refused.message;
    EXPECT_EQ(check_output_dir((dir_ / "locked" / "new").string()).status, "blocked");
  }
  if (!locked.why_not().empty()) GTEST_SKIP() << "read-only folder not tried: " << locked.why_not();
}

// What the start refuses, the preview refuses with the same words.
TEST_F(Preview, SettingsTheStartRefusesCannotStart) {
  using namespace std::string_literals;
  const Engine engine(provider_list(streetview_provider()));
  // 227 bytes and the 22 of the sample id make a stem of 249. With ".jpg" that is 253, within the
  // limit of 255, but with ".depthmap.png" it is 262.
  const std::string pad(227, 'x');
  const std::string long_stem = fmt::format("{}PANORAMA_ID_0123456789", pad);
  // The s suffix on the templates with a NUL keeps the bytes from it onwards. As plain literals
  // they would end there, and the second would be an empty string.
  struct Case {
    std::string name_template, size_mode, reason;
  } cases[] = {
      {"{panoid}\0.jpg"s, "manual", "Path contains a NUL character"},
      {"\0"s, "auto", "Path contains a NUL character"},
      {"{panoid}.jpg", "largest", "来源尺寸选择方式必须为 manual 或 auto"},
      // A name no distributed job could store is no right name for a local one either.
      {"{panoid}.", "manual",
       R"(naming template "{panoid}." renders file names such as "PANORAMA_ID_0123456789_jpg", but a file name )"
       "must end in .jpg, .jpeg, .png, .webp, .json"},
      {"{panoid}\t.jpg", "auto",
       R"(naming template "{panoid}\t.jpg" renders file names such as "PANORAMA_ID_0123456789\t.jpg", but a file )"
       "name must not hold control characters"},
      // 253 bytes fit the image itself, but not the depth map's files named after it.
      {fmt::format("{}{{panoid}}.jpg", pad), "manual",
       fmt::format(R"(naming template "{}{{panoid}}.jpg" renders file names such as "{}.jpg", but a file name leaves )"
                   R"(no room for the depth map files beside it: "{}.depthmap.png" has a part longer than 255 bytes)",
                   pad, long_stem, long_stem)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    JobConfig config;
    config.output_dir = dir_.string();
    config.naming_template = c.name_template;
    config.source_size_mode = c.size_mode;
    auto preview = preview_job(config, ids(2));
    EXPECT_FALSE(preview.can_start);
    ASSERT_FALSE(preview.warnings.empty());
    // The reason is expected last, since other warnings, such as the one for automatic size, may
    // come before it.
    EXPECT_EQ(preview.warnings.back(), c.reason);
    auto started = engine.validate_source(config, FixedEnvironment{});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.reason);
  }
  // The templates a distributed job takes start here too.
  const std::string long_template = fmt::format("{}{{panoid}}.jpg", std::string(198, 'x'));  // 224 bytes
  // With a 22-byte id the long template renders 198 + 22 + 4 = 224 bytes, and 233 for the depth
  // map beside it, so both fit. It is a named string because the view in this list must not
  // outlive its text.
  for (const std::string_view name_template : {default_naming_template, std::string_view("{year}/{panoid}.jpg"),
                                               std::string_view("街景/{panoid}_全景.jpeg"), std::string_view(long_template)}) {
    SCOPED_TRACE(name_template);
    JobConfig config;
    config.output_dir = dir_.string();
    config.naming_template = std::string(name_template);
    EXPECT_TRUE(preview_job(config, ids(2)).can_start);
    EXPECT_TRUE(engine.validate_source(config, FixedEnvironment{}));
  }
}

TEST_F(Preview, MapillaryAreaJobs) {
  FixedEnvironment token({{"MAPILLARY_ACCESS_TOKEN", "t"}});
  JobConfig config;
  config.provider = "mapillary";
  config.output_dir = dir_.string();
  // The area takes the place of a list of ids: with none given the job can start, and once the box
  // is removed it has nothing to fetch and cannot.
  config.mapillary.bbox = Bbox{116, 39.5, 116.5, 40};
  auto preview = preview_job(config, ids(0), token);
  EXPECT_TRUE(preview.can_start);
  EXPECT_EQ(preview.estimated_pixels_per_panoid, 0u);
  config.mapillary.bbox.reset();
  EXPECT_FALSE(preview_job(config, ids(0), token).can_start);
  // Now there are inputs but no token, so the missing token is what the last warning names. The
  // estimate is one request per image here, not 32.
  auto no_token = preview_job(config, ids(2), FixedEnvironment{});
  EXPECT_FALSE(no_token.can_start);
  EXPECT_EQ(no_token.estimated_tile_requests, 2u);
  EXPECT_EQ(no_token.warnings.back(), "请输入 Mapillary Token，或设置 MAPILLARY_ACCESS_TOKEN");
}

}  // namespace
}  // namespace garvik::core
