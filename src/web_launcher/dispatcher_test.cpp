/*
 * Calls registry commands in process through dispatch_invoke, without a web server, and checks
 * their answers and error texts. gtest builds a new fixture for each test, so every test starts
 * with fresh Services; within a test, the order of calls matters wherever a command changes that
 * state. Most cases stop at argument reading or give an immediate answer, so they need no network.
 * Many messages are compared whole, which makes their wording part of what is fixed here.
 */
#include "web_launcher/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "commands/registry.h"
#include "core/testing/temp_dir.h"

namespace garvik::web_launcher {
namespace {

namespace json = platform::json;

class DispatcherTest : public garvik::testing::TempDirTest {
 protected:
  // Leaves the caller at its default and sends JSON null when a test gives no arguments.
  std::expected<json::Value, Error> run(std::string_view command, const json::Value& args = nullptr) {
    return dispatch_invoke(command, args, services_);
  }

  // For calls that must fail. An unexpected success is reported together with its answer, and the
  // empty string returned then normally fails the caller's comparison too.
  std::string error_of(std::string_view command, const json::Value& args = nullptr) {
    auto result = run(command, args);
    EXPECT_FALSE(result) << command << " answered " << (result ? result->dump() : "");
    return result ? "" : result.error().message();
  }

  // Declared before services_, which is constructed from it; members are built in this order and
  // destroyed in reverse. Tests may change it later and the commands see the new value.
  platform::process::FixedEnvironment environment_;
  commands::Services services_{1, environment_};
};

// A configuration that reads: the required keys of JobConfig.
json::Value config(std::string inline_ids = "", std::string provider = "google") {
  // The two resize keys are present but null. Tests take this valid base and change the one part
  // they want refused, so that no other key can cause the error.
  return {{"provider", provider}, {"inputPaths", json::Value::array()}, {"inlinePanoids", inline_ids},
          {"outputDir", "/tmp/out"}, {"zoom", 3}, {"resizeWidth", nullptr}, {"resizeHeight", nullptr},
          {"workers", 4}, {"overwrite", false}, {"metadataRetries", 1}, {"tileRetries", 1},
          {"requestTimeoutSecs", 5}, {"jpegQuality", 90}, {"namingTemplate", "{panoid}"}};
}

// The page's commands, get_verification_progress and check_controller_pairing included.
TEST_F(DispatcherTest, TheTableHoldsSixtyTwoDistinctNames) {
  const auto names = command_names();
  EXPECT_EQ(names.size(), 62u);
  // A set drops repeated names, so an equal size proves that they are all distinct. Adding or
  // removing a command means changing both counts.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 62u);
  EXPECT_TRUE(std::ranges::find(names, "check_controller_pairing") != names.end());
  EXPECT_TRUE(std::ranges::find(names, "list_download_jobs") != names.end());
}

TEST_F(DispatcherTest, UnknownNamesAreRefusedAsSent) {
  // Lookup neither trims nor folds case nor swaps '-' for '_', and the empty name is just another
  // unknown one.
  for (std::string name : {"Get_app_version", " get_app_version", "get-app-version", "get_app_version ", "nope", ""}) {
    EXPECT_EQ(error_of(name), "Command not available in web mode: " + name);
  }
}

TEST_F(DispatcherTest, InlineAnswers) {
  EXPECT_EQ(*run("metadata_progress"), json::Value::parse(R"({"completed":0,"images":0,"stage":"idle","total":0})"));
  // The line above compares values; this one also fixes the text, including the order of the keys.
  EXPECT_EQ(run("metadata_progress")->dump(), R"({"completed":0,"images":0,"stage":"idle","total":0})");

  EXPECT_FALSE(services_.metadata.cancel);
  // Nothing is running here, yet the command still succeeds and sets the flag.
  EXPECT_EQ(*run("cancel_metadata"), json::Value());
  EXPECT_TRUE(services_.metadata.cancel);

  // These answer null and accept an argument they have no use for.
  for (std::string name : {"show_main_window", "reset_start_window", "reveal_start_window", "configure_start_window",
                           "sync_download_progress", "dismiss_progress_overlay"}) {
    EXPECT_EQ(*run(name, {{"anything", 1}}), json::Value()) << name;
  }
  for (std::string name : {"open_path", "open_external_url", "open_diagnostics_folder"}) {
    EXPECT_EQ(error_of(name, {{"path", "/tmp"}}),
              "Web 模式运行在服务器上，无法打开本机窗口；请在服务器上直接查看对应目录。");
  }
  // Arguments that are not even an object do no harm to a command that reads none.
  EXPECT_EQ(*run("get_app_version", "junk"), json::Value::parse(R"({"buildId":"","name":"Garvike","version":"0.4.2"})"));
}

TEST_F(DispatcherTest, MapillaryTokenComesFromTheEnvironmentOnly) {
  EXPECT_EQ(*run("load_mapillary_token"), json::Value());
  for (std::string blank : {"", "  \t\n"}) {
    environment_.set("MAPILLARY_ACCESS_TOKEN", blank);
    EXPECT_EQ(*run("load_mapillary_token"), json::Value());
  }
  // 0xff is never valid UTF-8; such a token counts as absent and is not an error.
  environment_.set("MAPILLARY_ACCESS_TOKEN", "bad\xff");
  EXPECT_EQ(*run("load_mapillary_token"), json::Value());
  environment_.set("MAPILLARY_ACCESS_TOKEN", " MLY|123 ");
  EXPECT_EQ(*run("load_mapillary_token"), json::Value(" MLY|123 "));  // as set, not trimmed

  EXPECT_EQ(error_of("save_mapillary_token", {{"token", "x"}}),
            "Web 模式运行在无桌面环境，无法访问系统凭据管理器；请通过环境变量 MAPILLARY_ACCESS_TOKEN 提供 Mapillary "
            "API key。");
  // The refused save has changed nothing: the token is still the one from the environment.
  EXPECT_EQ(*run("load_mapillary_token"), json::Value(" MLY|123 "));
}

TEST_F(DispatcherTest, ArgumentsAreReadInTableOrderBeforeAnythingRuns) {
  struct Case {
    std::string_view command;
    json::Value args;
    std::string error;
  };
  // A value of the wrong type or range gets the same message as a missing one: 70000 is above the
  // highest port, 65535, and 8787.0 is refused because it is not an integer. Where several
  // arguments are missing, the first in the command's own order is named, so get_area_metadata_job
  // asks for jobId and, once it has that, for serverUrl.
  const Case cases[] = {
      {"cancel_job", nullptr, "缺少参数: jobId"},
      {"cancel_job", json::Value::object(), "缺少参数: jobId"},
      {"cancel_job", {{"jobId", 7}}, "缺少参数: jobId"},
      {"get_area_metadata_job", json::Value::object(), "缺少参数: jobId"},
      {"get_area_metadata_job", {{"jobId", "j"}}, "缺少参数: serverUrl"},
      {"write_text_file", {{"path", "/tmp/x"}}, "缺少参数: contents"},
      {"get_node_runtime_status", {{"controllerPort", 70000}}, "缺少参数: controllerPort"},
      {"get_node_runtime_status", {{"controllerPort", "8787"}}, "缺少参数: controllerPort"},
      {"get_node_runtime_status", {{"controllerPort", 8787.0}}, "缺少参数: controllerPort"},
      {"get_node_runtime_status", {{"controllerPort", -1}}, "缺少参数: controllerPort"},
      {"stop_worker_node", {{"serverUrl", "http://x"}}, "缺少参数: controllerPort"},
      {"start_controller_node", {{"controllerPort", 8787}}, "缺少参数: pairingCode"},
      {"start_controller_node", {{"pairingCode", "abc"}}, "缺少参数: controllerPort"},
      {"start_download", json::Value::object(), "下载配置无效: invalid type: null, expected struct JobConfig"},
      {"retry_failed", {{"config", config()}}, "缺少参数: jobId"},
      {"create_session_distributed_download", {{"serverUrl", "http://x"}},
       "下载配置无效: invalid type: null, expected struct JobConfig"},
      {"parse_panoids", {{"config", {{"zoom", 3}}}}, "下载配置无效: missing field `inputPaths`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.args.dump();

  // Only the prefix is fixed for these two; the detail after it is left open.
  auto area = error_of("start_area_metadata_job", {{"serverUrl", "http://x"}});
  EXPECT_TRUE(area.starts_with("区域元信息请求无效: ")) << area;
  auto update = error_of("update_area_metadata_job", {{"jobId", "j"}, {"request", 5}});
  EXPECT_TRUE(update.starts_with("区域元信息请求无效: ")) << update;
}

// A token the page could not match again is refused with the arguments, before the start runs. Each command's
// arguments would otherwise fail further on, with other words and without leaving loopback, so a token let through
// shows as a different error.
TEST_F(DispatcherTest, AStartTokenOfAnyOtherFormRefusesTheStart) {
  const std::pair<std::string_view, json::Value> starts[] = {
      {"start_download", {{"config", config()}}},
      {"resume_download", {{"config", config()}}},
      {"retry_failed", {{"config", config()}, {"jobId", "j"}}},
      {"create_session_distributed_download", {{"config", config()}, {"serverUrl", "http://127.0.0.1:9"}}},
  };
  // Seven and 129 characters lie just outside the allowed 8 to 128. The number 12345678 would fit
  // as text but is refused as a number, with the same message as the rest.
  const json::Value tokens[] = {
      "abcdefg", std::string(129, 'a'), "abcd.efgh", "abcdefgh\n", " abcdefgh", "abcdéfgh", "",
      12345678, true, json::Value::array(), json::Value::object(),
  };
  for (const auto& [command, args] : starts) {
    for (const json::Value& token : tokens) {
      // A copy, so each token is tried on the command's original arguments.
      json::Value with_token = args;
      with_token["startToken"] = token;
      EXPECT_EQ(error_of(command, with_token), "startToken must be 8 to 128 letters, digits, '-' or '_'")
          << command << " " << token.dump();
    }
  }
  // After all 44 refusals, four commands times eleven tokens, no job may have been registered.
  EXPECT_TRUE(services_.jobs.jobs.empty());
}

TEST_F(DispatcherTest, EveryCommandHasItsHandler) {
  // Walks the tables directly and names each failing entry, so one run lists them all.
  for (const auto& table : commands::command_tables()) {
    for (const auto& command : table) EXPECT_TRUE(command.built) << command.name;
  }
}

TEST_F(DispatcherTest, MetadataRequestWithoutARequestFailsOnTheMissingAction) {
  EXPECT_EQ(error_of("metadata_request", nullptr), "缺少元信息任务类型");
  // The stage already reads "starting" although the request failed, so it is set before the action
  // is read. The running flag is what must be false afterwards.
  EXPECT_EQ(run("metadata_progress")->dump(), R"({"stage":"starting"})");
  EXPECT_FALSE(services_.metadata.running);
}

TEST_F(DispatcherTest, ParsePanoidsAnswersTheInputSummary) {
  // Four lines: two different ids, one repeat and one that is no id, hence count 2, duplicateCount
  // 1 and invalidCount 1. The last line counts although no newline follows it.
  auto summary = run("parse_panoids", {{"config", config("AAAAAAAAAAAAAAAAAAAAAA\nnot an id\nAAAAAAAAAAAAAAAAAAAAAA\n"
                                                         "BBBBBBBBBBBBBBBBBBBBBB")}});
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ((*summary)["count"], 2);
  EXPECT_EQ((*summary)["duplicateCount"], 1);
  EXPECT_EQ((*summary)["invalidCount"], 1);
  // Each id appears once, in the order of first appearance.
  EXPECT_EQ((*summary)["sample"], json::Value({"AAAAAAAAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBBBBBBBB"}));

  EXPECT_EQ(error_of("parse_panoids", {{"config", config("", "bing")}}), "不支持的数据来源：bing");
  auto missing_file = config();
  // The file is never created in the test's own folder, so reading it fails on any machine.
  missing_file["inputPaths"] = {(dir_ / "missing.txt").string()};
  // Only the outermost message, without its causes.
  EXPECT_EQ(error_of("parse_panoids", {{"config", missing_file}}), "failed to read " + (dir_ / "missing.txt").string());
}

}  // namespace
}  // namespace garvik::web_launcher
