/*
 * Runs metadata sessions against small stub scripts in place of the real program, and compares the
 * action list with the program's own handler table. The fixture's run points
 * GARVIK_MAPILLARY_RUNTIME at the chosen stub and records what the hooks receive. The tests then
 * look at the returned value or the exact error text. Each stub plays one behaviour, such as
 * echoing the request, failing, or running until killed.
 */
#include "core/mapillary/metadata_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/testing/temp_dir.h"

namespace garvik::core::mapillary {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::process::FixedEnvironment;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string stubs = std::string(GARVIK_TEST_SUPPORT_DIR) + "/mapillary_stubs/";

// Both hook records live as long as one test, so several runs inside a test add to the same
// progress_, and cancelled_with_ has to be reset between them.
class MetadataSessionTest : public garvik::testing::TempDirTest {
 protected:
  void write_session(const std::string& text) { put("session.json", text); }

  std::expected<json::Value, Error> run(const std::string& stub, json::Value request, FixedEnvironment env = {},
                                        const platform::sync::CancelFlag& cancel = {}) {
    // Set after the caller's variables, so it overrides any runtime path they hold. A test that
    // needs another path calls run_metadata_session directly.
    env.set("GARVIK_MAPILLARY_RUNTIME", stubs + stub);
    MetadataSessionHooks hooks;
    hooks.progress = [this](json::Value value) { progress_.push_back(std::move(value)); };
    hooks.cancel_area_job = [this](const std::optional<fs::path>& file) -> std::expected<void, Error> {
      cancelled_with_ = file;
      return {};
    };
    return run_metadata_session(std::move(request), cancel, hooks, env);
  }

  json::Value request(std::string action) { return {{"action", action}, {"workspaceDir", dir_.string()}}; }

  std::vector<json::Value> progress_;
  // The outer optional tells whether the hook was called, the inner one is the path it was given,
  // which may itself be none.
  std::optional<std::optional<fs::path>> cancelled_with_;
};

// The requests garvik lets through are exactly those the program has a handler for: an action missing on either
// side would be refused by one and not the other.
TEST(MetadataActions, AreThoseOfTheProgramsHandlerTable) {
  // The script goes through the shell in single quotes, so it uses double quotes inside and
  // chr(10) for the newline separator. With -c, the directory after the script arrives as
  // sys.argv[1]; -B keeps Python from writing bytecode files there.
  const std::string command = fmt::format(
      "'{}' -B -c 'import sys; sys.path.insert(0, sys.argv[1]); from garvik_meta.actions import HANDLERS; "
      "print(*HANDLERS, sep=chr(10))' '{}'",
      GARVIK_PYTHON, GARVIK_MAPILLARY_RUNTIME_DIR);
  std::FILE* listing = ::popen(command.c_str(), "r");
  ASSERT_NE(listing, nullptr);
  std::string text;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, listing)) text.append(buffer, n);
  // A failed import in the script shows up here as a non-zero status, before an empty listing
  // could be compared.
  ASSERT_EQ(::pclose(listing), 0) << text;

  std::set<std::string> program;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    // Without a final newline, end is npos and the substring simply runs to the end of the text.
    // For "a\nb\n" the starts are 0, 2 and then 4, the size, which ends the loop without an empty
    // entry.
    program.insert(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  std::set<std::string> ours;
  for (std::string_view action : metadata_actions()) ours.insert(std::string(action));
  // The set would swallow a repeated name, so the sizes are compared as well.
  EXPECT_EQ(ours.size(), metadata_actions().size()) << "an action is named twice";
  EXPECT_EQ(ours, program);
}

TEST_F(MetadataSessionTest, RequestChecksComeBeforeTheProgramStarts) {
  // Covers an action that is missing, not text, or in the wrong case, then a blank and an absent
  // folder, then a blank token with no variable set to replace it.
  const std::pair<json::Value, std::string> cases[] = {
      {json::Value(), "缺少元信息任务类型"},
      {{{"action", 5}}, "缺少元信息任务类型"},
      {{{"action", "Inspect"}}, "元信息任务类型无效"},
      {{{"action", "inspect"}, {"workspaceDir", "   "}}, "请选择元信息数据集目录"},
      {{{"action", "quick_export"}}, "请选择元信息数据集目录"},
      {{{"action", "fetch"}, {"workspaceDir", "/nonexistent"}, {"accessToken", "  "}}, "请输入 Mapillary Token，或设置 MAPILLARY_ACCESS_TOKEN"},
  };
  for (const auto& [value, text] : cases) {
    // The stub would fail with a message of its own, so an exact match on the text shows that the
    // request was refused earlier.
    auto result = run("session_fails.sh", value);
    ASSERT_FALSE(result) << value.dump();
    EXPECT_EQ(result.error().message(), text) << value.dump();
  }
  write_session("{not json");
  auto broken = run("session_echo.sh", request("inspect"));
  ASSERT_FALSE(broken);
  // The parser's own message is passed on, without the wording that the session's other errors
  // share.
  EXPECT_THAT(broken.error().message(), Not(HasSubstr("元信息")));
}

TEST_F(MetadataSessionTest, TheTokenAndProviderAreResolvedAndEverythingElsePassesThrough) {
  struct Case {
    json::Value request;
    FixedEnvironment env;
    std::string token;
  };
  // Blankness only decides whether a token counts; a token that does count keeps its spaces,
  // whether it comes from the request or from the environment.
  const Case cases[] = {
      {{{"action", "session_create"}, {"accessToken", " tok "}, {"extra", {1, 2}}}, {{"MAPILLARY_ACCESS_TOKEN", "env"}}, " tok "},
      {{{"action", "session_create"}, {"accessToken", "  "}}, {{"MAPILLARY_ACCESS_TOKEN", " env "}}, " env "},
      {{{"action", "operations"}}, {}, ""},
      // Google needs no token for a fetch; the program still receives an empty text.
      {{{"action", "fetch"}, {"workspaceDir", dir_.string()}, {"provider", "google"}}, {}, ""},
  };
  for (const auto& c : cases) {
    auto result = run("session_echo.sh", c.request, c.env);
    ASSERT_TRUE(result) << result.error().message();
    // The echo stub returns the request it was sent, so equality proves that nothing but
    // accessToken was changed.
    json::Value expected = c.request;
    expected["accessToken"] = c.token;
    EXPECT_EQ(*result, expected);
  }
  // Progress gathers over all the runs above, so this is the first line of the first one. It is an
  // array, which shows that progress need not be an object.
  EXPECT_EQ(progress_.front(), json::Value({1, 2}));
}

TEST_F(MetadataSessionTest, ABlankFolderIsNotLookedUpInTheWorkingFolder) {
  // session_import sends "" for a new project; a session.json in garvik's working folder has nothing to do with it.
  write_session("{not json");
  auto previous = fs::current_path();
  // The broken session.json now sits in the working folder, so looking it up would fail the run
  // with a parse error. The old folder is restored before the check, as the setting belongs to the
  // whole process.
  fs::current_path(dir_);
  auto result = run("session_echo.sh", {{"action", "session_import"}, {"workspaceDir", ""}});
  fs::current_path(previous);
  EXPECT_TRUE(result) << result.error().message();
}

TEST_F(MetadataSessionTest, TheSessionFileSuppliesTheProvider) {
  write_session(R"({"provider":"google"})");
  // A Mapillary fetch would need a token; this folder's project is Google's.
  EXPECT_TRUE(run("session_echo.sh", request("session_fetch")));
  // The provider named in the request outranks the one in the file, which brings the token check
  // back.
  auto explicit_provider = request("session_fetch");
  explicit_provider["provider"] = "mapillary";
  auto refused = run("session_echo.sh", explicit_provider);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "请输入 Mapillary Token，或设置 MAPILLARY_ACCESS_TOKEN");
}

TEST_F(MetadataSessionTest, FailuresOfTheProgram) {
  auto failed = run("session_fails.sh", {{"action", "operations"}, {"accessToken", "tok-SECRET"}});
  ASSERT_FALSE(failed);
  // The stub's error output contains the request as sent, token included, so this covers both the
  // passing on of standard error and the redaction.
  EXPECT_EQ(failed.error().message(), R"(元信息任务失败：{"accessToken":"[redacted]","action":"operations"})");

  auto empty = run("empty_line.sh", {{"action", "operations"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "元信息进度格式无效");

  auto silent = run("no_result.sh", {{"action", "operations"}});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "元信息任务没有返回数据集");

  FixedEnvironment missing{{"GARVIK_MAPILLARY_RUNTIME", (dir_ / "none").string()}};
  // Called without hooks, and not through run, which would replace the missing path with a stub.
  auto absent = run_metadata_session({{"action", "operations"}}, {}, {}, missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "无法启动元信息处理程序");
}

TEST_F(MetadataSessionTest, ACancelKillsTheProgramAndOnlyAGoogleSessionFetchCancelsTheAreaJob) {
  for (const auto& [action, provider, remote] : {std::tuple{"session_fetch", "google", true},
                                                 std::tuple{"session_fetch", "mapillary", false},
                                                 std::tuple{"fetch", "google", false}}) {
    cancelled_with_.reset();
    platform::sync::CancelFlag cancel;
    // The lambda holds a copy of the flag, and setting the copy must reach the session, so copies
    // share one state. The thread joins at the end of each round.
    std::jthread canceller([cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel.set();
    });
    json::Value value = request(action);
    value["provider"] = provider;
    // Without a token the Mapillary case would be refused before there was a program to cancel.
    value["accessToken"] = "t";
    auto started = std::chrono::steady_clock::now();
    auto result = run("never_ending.sh", value, {}, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "元信息任务已取消；重新获取相同区域时继续读取缓存");
    // The bound is far above the 100 ms delay, so a slow machine passes while waiting on the
    // endless stub does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(cancelled_with_.has_value(), remote) << action << " " << provider;
    if (remote) {
      // No session file was written in this test: the path is built from the folder whether or not
      // the file exists.
      EXPECT_EQ(*cancelled_with_, dir_ / "session.json");
    }
  }
}

TEST(MetadataProgressTest, TheFinalProgressCopiesTheResultCount) {
  EXPECT_EQ(final_metadata_progress({{"summary", {{"count", 7}}}}).dump(),
            R"({"completed":1,"images":7,"stage":"complete","total":1})");
  // A result that is not an object gives a null count and no error.
  EXPECT_EQ(final_metadata_progress(json::Value()).dump(), R"({"completed":1,"images":null,"stage":"complete","total":1})");
}

}  // namespace
}  // namespace garvik::core::mapillary
