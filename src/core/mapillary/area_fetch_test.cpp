/*
 * Runs the area fetch against small stub programs and checks the request, the progress, the
 * failure messages, cancelling and the program lookup. Most cases go through run_stub, which
 * points the runtime setting at a stub, runs the real fetch and hands back its result with the
 * stage entries left in the job status. The request, lookup and stderr tail tests call their
 * functions directly and start no program.
 */
#include "core/mapillary/area_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/live_status.h"

namespace garvik::core::mapillary {
namespace {

using platform::process::FixedEnvironment;
using ::testing::HasSubstr;

const std::string stubs = std::string(GARVIK_TEST_SUPPORT_DIR) + "/mapillary_stubs/";

// The spaces around the token are deliberate: the request must carry it trimmed, and the redaction
// must find the trimmed form.
JobConfig area_job() {
  JobConfig config;
  config.provider = "mapillary";
  config.mapillary.access_token = " tok-SECRET ";
  config.mapillary.bbox = Bbox{10, 50, 10.5, 50.5};
  config.output_dir = "/tmp/area-out";
  config.metadata_retries = 3;
  config.request_timeout_secs = 2;
  config.workers = 6;
  return config;
}

struct Run {
  std::expected<std::filesystem::path, Error> result;
  std::vector<JobStageProgress> stages;
};

// The environment is taken by value, so adding the runtime setting does not touch the caller's
// copy.
Run run_stub(const std::string& stub, FixedEnvironment env = {}, const platform::sync::CancelFlag& cancel = {}) {
  env.set("GARVIK_MAPILLARY_RUNTIME", stubs + stub);
  auto status = new_job_status("job", 0, "/tmp/area-out", 0);
  auto result = fetch_mapillary_area(area_job(), *status, cancel, env);
  // The stages are copied while the lock is held, because the return value is built before the
  // guard is destroyed.
  std::lock_guard lock(status->mutex);
  return {std::move(result), status->status.stage_progress};
}

TEST(AreaFetchTest, RequestKeysAreSortedCompactAndCarryTheTrimmedToken) {
  auto request = area_fetch_request(area_job(), FixedEnvironment{});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->dump(),
            R"({"accessToken":"tok-SECRET","bbox":[10.0,50.0,10.5,50.5],"outputDir":"/tmp/area-out",)"
            R"("proxyUrl":null,"retries":3,"timeoutSecs":2,"workers":6})");
}

TEST(AreaFetchTest, ProgressBecomesTheOnlyStageEntryAndTheLastResultCounts) {
  ::setenv("STUB_RESULT", "/data/area.json", 1);  // the child inherits the process's environment
  auto run = run_stub("progress_then_result.sh");
  ASSERT_TRUE(run.result) << run.result.error().chain();
  EXPECT_EQ(*run.result, "/data/area.json");
  ASSERT_EQ(run.stages.size(), 1u);
  // One entry is left whatever number of progress lines came before, with 5 of 10 completed.
  EXPECT_EQ(run.stages[0], (JobStageProgress{"metadata", "Mapillary 元信息", 10, 5, 0, "active"}));

  auto two = run_stub("two_results.sh");
  ASSERT_TRUE(two.result);
  EXPECT_EQ(*two.result, "/second/path.json");
}

TEST(AreaFetchTest, FailuresCarryTheirMessages) {
  auto failed = run_stub("fails_with_token.sh");
  ASSERT_FALSE(failed.result);
  const std::string& message = failed.result.error().message();
  EXPECT_TRUE(message.starts_with("Mapillary 区域获取失败：line 9 {")) << message;
  EXPECT_THAT(message, HasSubstr("line 20 "));
  EXPECT_THAT(message, Not(HasSubstr("line 8 ")));
  EXPECT_THAT(message, Not(HasSubstr("tok-SECRET")));
  EXPECT_THAT(message, Not(HasSubstr("\r")));
  EXPECT_THAT(message, HasSubstr(R"("accessToken":"[redacted]")"));

  auto empty = run_stub("empty_line.sh");
  ASSERT_FALSE(empty.result);
  EXPECT_EQ(empty.result.error().message(), "Mapillary 进度格式无效");

  auto silent = run_stub("no_result.sh");
  ASSERT_FALSE(silent.result);
  EXPECT_EQ(silent.result.error().message(), "Mapillary 没有返回结果路径");

  auto missing = run_stub("no-such-program");
  ASSERT_FALSE(missing.result);
  EXPECT_EQ(missing.result.error().message(), "无法启动 Mapillary 区域获取程序");

  FixedEnvironment no_token_env;
  no_token_env.set("GARVIK_MAPILLARY_RUNTIME", stubs + "no_result.sh");
  // run_stub always uses area_job with its token, so this case calls the fetch directly. Neither
  // the config nor the environment has a token here.
  JobConfig no_token = area_job();
  no_token.mapillary.access_token = "";
  auto status = new_job_status("job", 0, "", 0);
  auto tokenless = fetch_mapillary_area(no_token, *status, {}, no_token_env);
  ASSERT_FALSE(tokenless);
  EXPECT_EQ(tokenless.error().message(), "请输入 Mapillary Token，或设置 MAPILLARY_ACCESS_TOKEN");
}

TEST(AreaFetchTest, CancelKillsTheSilentProgramPromptly) {
  platform::sync::CancelFlag cancel;
  // The thread joins when it is destroyed, which happens before the flag it refers to goes, since
  // the flag is declared first.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.set();
  });
  auto started = std::chrono::steady_clock::now();
  auto run = run_stub("never_ending.sh", {}, cancel);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "区域获取已取消；重新启动相同区域时继续读取缓存");
  // The stub does not end by itself, so returning within the limit shows that the cancel ended the
  // wait.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(AreaFetchTest, ProgramLookup) {
  // An empty runtime setting still counts as set and wins over the Python one.
  auto runtime = mapillary_runtime_command(FixedEnvironment{{"GARVIK_MAPILLARY_RUNTIME", ""},
                                                            {"GARVIK_MAPILLARY_PYTHON", "python3"}});
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->program, "");
  EXPECT_TRUE(runtime->args.empty());

  auto python = mapillary_runtime_command(FixedEnvironment{{"GARVIK_MAPILLARY_PYTHON", "/usr/bin/python3"}});
  ASSERT_TRUE(python);
  EXPECT_EQ(python->program, "/usr/bin/python3");
  ASSERT_EQ(python->args.size(), 2u);
  EXPECT_EQ(python->args[0], "-u");
  EXPECT_TRUE(python->args[1].ends_with("mapillary-runtime/fetch.py"));

  // The build puts garvik-mapillary beside the programs, this test among them.
  auto beside = mapillary_runtime_command(FixedEnvironment{});
  ASSERT_TRUE(beside) << beside.error().message();
  EXPECT_TRUE(beside->program.ends_with("/garvik-mapillary"));
}

TEST(AreaFetchTest, StderrTailKeepsTheLastTwelveLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text;
  // Odd lines end in "\r\n" and even ones in "\n", and both endings must be stripped. With the
  // unfinished "last" there are 15 lines, so e1 to e3 drop out and 12 remain.
  for (int i = 1; i <= 14; ++i) text += "e" + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  text += "last";
  // The whole text is written before anyone reads, which works because it is small enough for the
  // pipe's buffer. Closing the write end then lets the reader reach the end of the stream.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  auto tail = collect_stderr_tail(fds[0], {});
  ::close(fds[0]);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "e4\ne5\ne6\ne7\ne8\ne9\ne10\ne11\ne12\ne13\ne14\nlast");
}

}  // namespace
}  // namespace garvik::core::mapillary
