/*
 * Checks resize parsing and the planning of download jobs; no job is started. The fixture tests
 * change options_, call plan(), and look at the returned plan, its error, or the text caught in
 * out_. Planning runs against a real engine and a temporary output folder, where the retry test
 * places the lists that a previous run would have left.
 */
#include "console/download_command.h"

#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/mapillary/provider.h"
#include "core/streetview_provider.h"
#include "platform/fs/file.h"

namespace garvik::console {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// "+1x0" shows that a plus sign and a zero are accepted. "1024x512x2" fails because only the first
// x splits, leaving "512x2" as the height, and 4294967296 is one more than 32 bits can hold.
TEST(ParseResize, WordsSizesAndNumberErrors) {
  const std::pair<std::string, ResizeChoice> sizes[] = {
      {"NONE", {}}, {"No", {}}, {"ORIGINAL", {}}, {"1024X512", {1024, 512}}, {"+1x0", {1, 0}},
  };
  for (const auto& [text, choice] : sizes) EXPECT_EQ(parse_resize(text), choice) << text;
  const std::pair<std::string, std::string> errors[] = {
      {"1024", "resize must be WIDTHxHEIGHT or none"},
      {"x512", "cannot parse integer from empty string"},
      {" 1024x512", "invalid digit found in string"},
      {"1024x512x2", "invalid digit found in string"},
      {"-1x5", "invalid digit found in string"},
      {"4294967296x1", "number too large to fit in target type"},
      {"1x", "cannot parse integer from empty string"},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(parse_resize(text).error().message(), message) << text;
}

// Members are built in the order of declaration: env_ has to come before engine_, which is
// constructed from it.
class PlanDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time in separate folders.
    // Anything left under the same name is removed first.
    dir_ = fs::temp_directory_path() / ("garvik-plan-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
    options_.provider = "google";
    options_.mapillary_size = "2048";
    options_.mapillary_image_subdir = "mapillary";
    options_.source_size_mode = "manual";
    options_.output = (dir_ / "out").string();
    options_.resize = "2048x1024";
    options_.naming_template = "{panoid}";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::expected<DownloadPlan, Error> plan() {
    // Empties the captured output, so an assertion sees only what the latest plan printed.
    out_.str("");
    return plan_download(engine_, options_, env_, out_);
  }
  // ASSERT_TRUE needs a void function and returns only from this helper; a failed write is
  // reported, but the calling test goes on.
  void failed_list(std::string_view name, std::string_view text) {
    ASSERT_TRUE(platform::fs::write_file(dir_ / "out" / name, text));
  }

  // Loopback endpoints: the preflight is skipped, so plans never leave the machine.
  platform::process::FixedEnvironment env_{{"GARVIK_PHOTO_META_URL_TEMPLATE", "http://127.0.0.1:1/m?{panoid}"},
                                           {"GARVIK_TILE_URL_TEMPLATE", "http://127.0.0.1:1/t?{panoid}"}};
  core::Engine engine_{core::provider_list(core::streetview_provider(), core::mapillary::mapillary_provider()), env_};
  fs::path dir_;
  Download options_;
  std::ostringstream out_;
};

TEST_F(PlanDownloadTest, OptionsBecomeTheJobConfiguration) {
  options_.inline_text = "AAAAAAAAAAAAAAAAAAAAAA BBBBBBBBBBBBBBBBBBBBBB AAAAAAAAAAAAAAAAAAAAAA";
  options_.resize = "none";
  options_.zoom = 2;
  options_.workers = 5;
  options_.timeout_secs = 7;
  options_.depth_maps = true;
  auto planned = plan();
  ASSERT_TRUE(planned) << planned.error().message();
  // The repeated id is kept once, in the place where it first appeared.
  EXPECT_EQ(planned->items, (std::vector<std::string>{"AAAAAAAAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBBBBBBBB"}));
  EXPECT_THAT(planned->job_id, ::testing::StartsWith("tui-"));
  // Four characters of "tui-" and the 36 of a UUID in text form.
  EXPECT_EQ(planned->job_id.size(), 40u);
  const core::JobConfig& config = planned->config;
  EXPECT_EQ(config.output_dir, options_.output);
  EXPECT_EQ(config.resize_width, std::nullopt);
  EXPECT_EQ(config.zoom, 2);
  EXPECT_EQ(config.workers, 5u);
  EXPECT_EQ(config.request_timeout_secs, 7u);
  EXPECT_TRUE(config.save_depth_maps);
  EXPECT_EQ(config.proxy_url, std::nullopt);
  // Comparing the whole output also proves that a plain download prints no item count, which is
  // kept for retry and resume.
  EXPECT_EQ(out_.str(), "proxy preflight skipped for loopback benchmark endpoints\n");
}

// Some cases hold two faults, so the message shows which check comes first. A bbox with the wrong
// provider beats a bad resize, yet a bad resize beats a bbox of three numbers, whose length is
// checked later.
TEST_F(PlanDownloadTest, ChecksInOrder) {
  struct Case {
    std::function<void(Download&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](Download& d) { d.bbox = {1, 2, 3, 4}; d.resize = "bad"; }, "bbox 参数需要选择 Mapillary 来源"},
      {[](Download& d) { d.provider = "mapillary"; d.bbox = {1, 2, 3}; d.resize = "bad"; },
       "resize must be WIDTHxHEIGHT or none"},
      {[](Download& d) { d.provider = "mapillary"; d.bbox = {1, 2, 3}; }, "bbox 需要 west,south,east,north"},
      {[](Download& d) { d.source_size_mode = "huge"; d.inline_text = "AAAAAAAAAAAAAAAAAAAAAA"; },
       "来源尺寸选择方式必须为 manual 或 auto"},
      {[](Download& d) { d.inline_text = "not an id"; }, "no panoids to download"},
      {[](Download& d) { d.input = {"/nonexistent/ids.txt"}; }, "No such file"},
      {[](Download& d) { d.inline_text = "AAAAAAAAAAAAAAAAAAAAAA"; d.resume = true; },
       "no resumable checkpoint was found for this input and output directory"},
      {[](Download& d) { d.retry_failed = true; },
       "/out (expected failed_retries.json or failed_panoids.txt)"},
  };
  // Each case starts from this copy, so one change does not leak into the next.
  const Download base = options_;
  for (const auto& c : cases) {
    options_ = base;
    c.change(options_);
    auto planned = plan();
    ASSERT_FALSE(planned) << c.message;
    // The whole chain is searched for a part of the text, because a message may sit in a nested
    // cause or hold the temporary folder's path.
    EXPECT_THAT(planned.error().chain(), HasSubstr(c.message));
  }
}

TEST_F(PlanDownloadTest, RetryFailedReadsThePreviousRunsList) {
  options_.retry_failed = true;
  // The inline id and the input path must both vanish from the plan, as a retry replaces them.
  options_.inline_text = "CCCCCCCCCCCCCCCCCCCCCC";
  options_.input = {"ignored.txt"};
  options_.bbox = {};
  failed_list("failed_panoids.txt", "DDDDDDDDDDDDDDDDDDDDDD\n");
  // The text list is not filtered, so its id is planned although a category is set.
  options_.categories = "tile_error";
  auto from_text = plan();
  ASSERT_TRUE(from_text) << from_text.error().message();
  EXPECT_EQ(from_text->items, std::vector<std::string>{"DDDDDDDDDDDDDDDDDDDDDD"});
  EXPECT_EQ(from_text->config.input_paths, std::vector<std::string>{(dir_ / "out" / "failed_panoids.txt").string()});
  EXPECT_THAT(out_.str(), HasSubstr("source panoids: 1\n"));

  const std::string entries = R"([
    {"provider":"google","panoid":"AAAAAAAAAAAAAAAAAAAAAA","category":"tile_error","stage":"s","message":"m","attempts":1},
    {"provider":"google","panoid":"BBBBBBBBBBBBBBBBBBBBBB","category":"metadata_error","stage":"s","message":"m","attempts":1},
    {"provider":"google","panoid":"EEEEEEEEEEEEEEEEEEEEEE","category":"other","stage":"s","message":"m","attempts":1}])";
  // Both lists now exist, and the JSON one is expected to be used. Its "other" entry is there to
  // be filtered out.
  failed_list("failed_retries.json", entries);
  // Blank and empty pieces are dropped, which leaves tile_error and metadata_error.
  options_.categories = " ,tile_error,, metadata_error";
  auto from_json = plan();
  ASSERT_TRUE(from_json) << from_json.error().message();
  EXPECT_EQ(from_json->items, (std::vector<std::string>{"AAAAAAAAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBBBBBBBB"}));
  // Ids from the JSON list are passed inline, so no input path remains.
  EXPECT_TRUE(from_json->config.input_paths.empty());

  options_.categories = "nothing, else";
  EXPECT_EQ(plan().error().message(),
            "no failed panoids matched the retry filters for categories [nothing, else]; rerun to confirm");
  // An empty list is valid but selects nothing, and without categories the message carries no
  // filter note.
  failed_list("failed_retries.json", "[]");
  options_.categories.reset();
  EXPECT_EQ(plan().error().message(), "no failed panoids matched the retry filters; rerun to confirm");

  // An entry of another source fails the retry even when the filter would not select it.
  failed_list("failed_retries.json", R"([
    {"provider":"google","panoid":"AAAAAAAAAAAAAAAAAAAAAA","category":"tile_error","stage":"s","message":"m","attempts":1},
    {"provider":"mapillary","panoid":"123","category":"other","stage":"s","message":"m","attempts":1}])");
  options_.categories = "tile_error";
  EXPECT_EQ(plan().error().message(), "重试记录的数据来源与 --provider 不一致");
  // An object in place of the array must give an error, not count as an empty list.
  failed_list("failed_retries.json", "{}");
  EXPECT_THAT(plan().error().message(), HasSubstr("invalid type"));

  // Whatever else stands at the list's name is refused at once, never read without end nor waited on.
  const auto list = dir_ / "out" / "failed_retries.json";
  for (const bool fifo : {true, false}) {
    // Clears the name for each turn, since mkfifo and create_symlink both fail on an existing one.
    // For the link this removes the link itself, not its target.
    std::filesystem::remove(list);
    if (fifo) {
      // Opening a FIFO for reading would normally wait for a writer, and reading /dev/zero never
      // reaches an end; these are the two ways a plain read could hang.
      ASSERT_EQ(::mkfifo(list.c_str(), 0644), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", list);
    }
    EXPECT_EQ(plan().error().message(),
              list.string() + " is not a regular file; Garvik keeps this folder's list of failed panoramas there: "
                              "move it away, or choose another output folder");
  }
}

}  // namespace
}  // namespace garvik::console
