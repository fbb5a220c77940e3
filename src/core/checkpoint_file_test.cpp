#include "core/checkpoint_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/manifest_rows.h"
#include "core/testing/temp_dir.h"

namespace garvik::core {
namespace {

using namespace std::chrono_literals;
using Checkpoints = testing::TempDirTest;

TEST(CheckpointThrottle, TenItemsAndFiveSeconds) {
  auto start = std::chrono::steady_clock::time_point{};
  auto now = start;
  CheckpointThrottle throttle([&] { return now; });
  EXPECT_FALSE(throttle.should_persist(9, false));
  now = start + 4900ms;
  EXPECT_FALSE(throttle.should_persist(10, false));
  now = start + 5s;
  EXPECT_TRUE(throttle.should_persist(10, false));
  now = start + 11s;
  EXPECT_FALSE(throttle.should_persist(19, false));
  EXPECT_TRUE(throttle.should_persist(20, false));
  EXPECT_FALSE(throttle.should_persist(0, false));
  EXPECT_TRUE(throttle.should_persist(0, true));  // forced: resets the counts and the time
  now = start + 15s;
  EXPECT_FALSE(throttle.should_persist(12, false));
}

std::unique_ptr<JobContext> context_for(const std::filesystem::path& dir, std::string id, std::string hash,
                                        std::size_t items) {
  auto context = std::make_unique<JobContext>();
  context->config = default_job_config();
  context->config.output_dir = dir.string();
  context->config.proxy_url = "http://user:secret@127.0.0.1:7890";
  context->checkpoint_path = checkpoint_path(dir, id);
  context->job_id = std::move(id);
  context->input_hash = std::move(hash);
  context->item_count = items;
  context->created_at_millis = 1000;
  context->folder = *OutputFolder::open(dir);
  return context;
}

TEST_F(Checkpoints, WrittenFileReadsBackWithListsAndNoSecrets) {
  auto context = context_for(dir_, "job-1", "garvik-fnv64-0000000000000001", 10);
  EXPECT_EQ(context->checkpoint_path, dir_ / ".garvik" / "tasks" / "job-1.checkpoint.json");
  ManifestRow no_streetview = build_status_row("NnNnNnNnNnN", "no_streetview", 3, "");
  no_streetview.failure_category.clear();
  std::vector<ManifestRow> rows{build_status_row("SsSsSsSsSsS", "success", 3, ""),
                                build_status_row("EeEeEeEeEeE", "exists", 3, ""), no_streetview,
                                build_status_row("CcCcCcCcCcC", "cancelled", 3, "")};
  // Texts the manifest must quote come out of the rows' lines as they went in.
  const std::vector<ManifestRow> quoted{build_status_row("Odd,Id\"Q", "success", 3, ""),
                                        build_failure_row("TtTtTtTtTtT", "failed", 3, "tile \"x\",\ny failed: HTTP 500")};
  rows.insert(rows.end(), quoted.begin(), quoted.end());
  ASSERT_TRUE(write_checkpoint(*context, rows, "running", "tiles"));
  auto text = read(".garvik/tasks/job-1.checkpoint.json");
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find("\"proxyUrl\": \"http://127.0.0.1:7890\""), std::string::npos);
  auto checkpoint = read_download_checkpoint_text(text);
  ASSERT_TRUE(checkpoint) << checkpoint.error().message();
  // The lists come straight from the rows, yet the text is the record's own, byte for byte.
  EXPECT_EQ(text, write_download_checkpoint_text(*checkpoint));
  EXPECT_EQ(checkpoint->completed, (std::vector<std::string>{"SsSsSsSsSsS", "Odd,Id\"Q"}));
  EXPECT_EQ(checkpoint->skipped_existing, std::vector<std::string>{"EeEeEeEeEeE"});
  EXPECT_EQ(checkpoint->failed,
            (std::vector<DownloadCheckpointFailure>{{"NnNnNnNnNnN", "no_streetview", "", 1},
                                                    {"TtTtTtTtTtT", quoted[1].failure_category, quoted[1].error, 1}}));
  ASSERT_EQ(checkpoint->stage_progress.size(), 5u);
  EXPECT_EQ(checkpoint->stage_progress[1].completed, 3u);  // metadata: two successes and the one present
  EXPECT_EQ(checkpoint->stage_progress[1].failed, 1u);     // no street view
  EXPECT_EQ(checkpoint->stage_progress[2].failed, 1u);     // the tile failure
  EXPECT_EQ(checkpoint->total, 10u);
  EXPECT_EQ(checkpoint->stage, "tiles");
  EXPECT_EQ(checkpoint->outputs, DownloadCheckpointOutputs{});
  EXPECT_EQ(checkpoint->created_at_millis, 1000);

  ASSERT_TRUE(write_checkpoint(*context, rows, "completed", "done",
                               {dir_ / "download_manifest.csv", dir_ / "download_run_summary.json", std::nullopt,
                                std::nullopt}));
  checkpoint = read_download_checkpoint_text(read(".garvik/tasks/job-1.checkpoint.json"));
  EXPECT_EQ(checkpoint->outputs.manifest_path, (dir_ / "download_manifest.csv").string());
  EXPECT_EQ(checkpoint->outputs.area_metadata_path, std::nullopt);
}

TEST_F(Checkpoints, LookupPicksTheNewestUnfinishedOfTheSameInputs) {
  const std::string hash = "garvik-fnv64-00000000000000aa";
  EXPECT_EQ(find_resumable_checkpoint(dir_, hash), std::nullopt);  // no .garvik folder at all

  auto put_checkpoint = [&](std::string id, std::string state, std::int64_t updated, std::string input_hash,
                            std::string task_type = "image-download") {
    DownloadCheckpoint c;
    c.job_id = id;
    c.state = std::move(state);
    c.updated_at_millis = updated;
    c.input_hash = std::move(input_hash);
    c.task_type = std::move(task_type);
    c.total = 10;
    c.completed = {"a", "b", "c", "d"};
    c.skipped_existing = {"e", "f", "g"};
    c.failed = {{"h", "tile_error", "x", 1}, {"i", "no_metadata", "", 1}};
    put(".garvik/tasks/" + id + ".checkpoint.json", write_download_checkpoint_text(c));
  };
  put_checkpoint("done", "completed", 1500, hash);
  put_checkpoint("old", "failed", 1000, hash);
  put_checkpoint("new", "running", 2000, hash);
  put_checkpoint("other", "running", 5000, "garvik-fnv64-00000000000000bb");
  put_checkpoint("area", "running", 6000, hash, "area-metadata");
  put(".garvik/tasks/notes.json", "{\"hello\": 1}");
  put(".garvik/tasks/broken.checkpoint.json", "{\"schemaVersion\": 2,");

  auto found = find_resumable_checkpoint(dir_, hash);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->job_id, "new");
  EXPECT_EQ(found->state, "running");
  EXPECT_EQ(found->checkpoint_path, (dir_ / ".garvik/tasks/new.checkpoint.json").string());
  EXPECT_EQ(found->completed, 4u);
  EXPECT_EQ(found->skipped_existing, 3u);
  EXPECT_EQ(found->failed, 2u);
  EXPECT_EQ(found->unfinished, 3u);

  CountedCheckpoint small;
  small.checkpoint.total = 5;
  small.completed = 4;
  small.skipped_existing = 3;
  EXPECT_EQ(resumable_checkpoint_summary(small, "x").unfinished, 0u);
}

TEST_F(Checkpoints, NothingIsResumableOnceALaterRunOfTheSameInputsCompletedOrNoItemIsLeft) {
  const std::string hash = "garvik-fnv64-00000000000000aa";
  auto put_checkpoint = [&](std::string id, std::string state, std::int64_t updated, std::uint64_t total) {
    DownloadCheckpoint c;
    c.job_id = id;
    c.state = std::move(state);
    c.updated_at_millis = updated;
    c.input_hash = hash;
    c.total = total;
    c.completed = {"a", "b"};
    put(".garvik/tasks/" + id + ".checkpoint.json", write_download_checkpoint_text(c));
  };
  // Cancelled, then resumed to completion: the cancelled run's checkpoint stays on disk.
  put_checkpoint("cancelled", "cancelled", 1000, 5);
  ASSERT_TRUE(find_resumable_checkpoint(dir_, hash));
  put_checkpoint("resumed", "completed", 2000, 5);
  EXPECT_EQ(find_resumable_checkpoint(dir_, hash), std::nullopt);

  // A run cancelled again after that is resumable once more.
  put_checkpoint("again", "cancelled", 3000, 5);
  ASSERT_TRUE(find_resumable_checkpoint(dir_, hash));
  EXPECT_EQ(find_resumable_checkpoint(dir_, hash)->job_id, "again");

  // Cancelled right after its last item: nothing is left to resume.
  put_checkpoint("last", "cancelled", 4000, 2);
  EXPECT_EQ(find_resumable_checkpoint(dir_, hash), std::nullopt);
}

// Anything named like a checkpoint that is no plain checkpoint file is passed over by the resume lookup, never
// followed, waited on or read beyond its size: the real checkpoint beside it is still found. Records reached through
// a link at .garvik/tasks are no records of this folder.
TEST_F(Checkpoints, TheLookupPassesOverWhatIsNoPlainCheckpointUnread) {
  const std::string hash = "garvik-fnv64-00000000000000aa";
  DownloadCheckpoint real;
  real.job_id = "real";
  real.state = "cancelled";
  real.updated_at_millis = 1000;
  real.input_hash = hash;
  real.total = 5;
  const std::string text = write_download_checkpoint_text(real);
  // Sparse: a size past any checkpoint's, without a byte on disk.
  put("outside/huge.json", "");
  ASSERT_EQ(::truncate((dir_ / "outside/huge.json").c_str(), (off_t{1} << 30) + 1), 0);
  DownloadCheckpoint elsewhere = real;
  elsewhere.job_id = "elsewhere";
  elsewhere.updated_at_millis = 2000;
  put("outside/whole.json", write_download_checkpoint_text(elsewhere));
  const std::filesystem::path newer = dir_ / ".garvik/tasks/newer.checkpoint.json";
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"a link to a large sparse file", [&] { std::filesystem::create_symlink(dir_ / "outside/huge.json", newer); }},
      {"a large sparse file", [&] {
         put(newer.lexically_relative(dir_), "");
         ASSERT_EQ(::truncate(newer.c_str(), (off_t{1} << 30) + 1), 0);
       }},
      {"a link to a device", [&] { std::filesystem::create_symlink("/dev/zero", newer); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(newer.c_str(), 0644), 0); }},
      {"a link to a whole checkpoint", [&] { std::filesystem::create_symlink(dir_ / "outside/whole.json", newer); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(dir_ / ".garvik");
    put(".garvik/tasks/real.checkpoint.json", text);
    make();
    auto found = find_resumable_checkpoint(dir_, hash);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->job_id, "real");
  }
  std::filesystem::remove_all(dir_ / ".garvik");
  put("elsewhere/tasks/real.checkpoint.json", text);
  std::filesystem::create_directories(dir_ / ".garvik");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere/tasks", dir_ / ".garvik/tasks");
  EXPECT_EQ(find_resumable_checkpoint(dir_, hash), std::nullopt);
}

}  // namespace
}  // namespace garvik::core
