/*
 * Checks the parse command, the building of a metadata request and the cancel watch, without
 * running a metadata task. The file-based cases build their inputs in a directory of their own and
 * pass the paths through the option structs. Output and the first request are compared whole, so
 * an added line or key fails too.
 */
#include "console/local_commands.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace garvik::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LocalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keep test processes that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("garvik-local-commands-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LocalCommands, ParseListsOnlyTheFirstEightIds) {
  std::ofstream ids(dir_ / "ids.txt");
  for (int i = 0; i < 20; ++i) ids << "Pano" << std::string(17, 'a') << char('A' + i) << "\n";
  // Closing flushes the stream; the command opens the path itself and could otherwise miss
  // buffered lines.
  ids.close();
  std::ostringstream out;
  ASSERT_TRUE(run_parse_command(Parse{{(dir_ / "ids.txt").native()}, ""}, out));
  std::string expected = "unique panoids: 20\nduplicates: 0\n";
  for (int i = 0; i < 8; ++i) expected += "  Pano" + std::string(17, 'a') + char('A' + i) + "\n";
  EXPECT_EQ(out.str(), expected);

  std::ostringstream nothing;
  EXPECT_FALSE(run_parse_command(Parse{{(dir_ / "missing.txt").native()}, ""}, nothing));
  EXPECT_EQ(nothing.str(), "");
}

TEST_F(LocalCommands, MetadataRequestFromTheOptions) {
  Metadata options;
  options.action = "inspect";
  options.workspace = " ws ";
  options.bbox = {1, 2.5, 3, 4};
  options.proxy_port = 7890;
  auto request = metadata_task_request(options);
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(*request, platform::json::Value::parse(R"({"action":"inspect","workspaceDir":" ws ","bbox":[1.0,2.5,3.0,4.0],
      "inputPaths":[],"steps":[],"revision":"","page":1,"workers":8,"timeoutSecs":20,"retries":6,
      "proxyUrl":"http://127.0.0.1:7890"})"));

  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // the request reads it.
  std::ofstream(dir_ / "recipe.json") << R"({"name":"filter"})";
  options.recipe = (dir_ / "recipe.json").native();
  options.proxy_port.reset();
  request = metadata_task_request(options);
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["steps"], platform::json::Value::parse(R"({"name":"filter"})"));
  EXPECT_EQ((*request)["proxyUrl"], nullptr);

  std::ofstream(dir_ / "bad.json") << "{";
  options.recipe = (dir_ / "bad.json").native();
  EXPECT_FALSE(metadata_task_request(options));
  options.recipe = (dir_ / "missing.json").native();
  EXPECT_FALSE(metadata_task_request(options));
  // With the recipe gone, the failure below comes from its absence and not from the unreadable
  // file tried above.
  options.recipe.reset();
  options.action = "process";
  auto process = metadata_task_request(options);
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().message(), "处理元信息需要 --recipe JSON 文件");
}

TEST(MetadataCancelWatch, TimeLimitSetsTheFlagAndAnEndedWatchNever) {
  const platform::sync::CancelFlag timed;
  {
    const MetadataCancelWatch watch(timed, 20);
    // The limit is 20 ms; the 10 s deadline only keeps a broken watch from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!timed.is_set() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(timed.is_set());
  // An hour cannot run out here, so a set flag could only come from ending the watch.
  const platform::sync::CancelFlag stopped;
  { const MetadataCancelWatch watch(stopped, 3'600'000); }
  EXPECT_FALSE(stopped.is_set());
}

}  // namespace
}  // namespace garvik::console
