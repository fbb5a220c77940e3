/*
 * Checks the settings store against real files in a temporary folder. The fixture points
 * GARVIK_CLI_CONFIG at a path whose parent folder does not exist yet, so a load or save goes
 * through the same path lookup as in the program. Tests either put raw text there and load it, or
 * save a config and look at the bytes, the mode and the neighbouring files. Expected texts and
 * error messages are spelled out, so a change to the JSON form or to a field's declaration shows
 * up here.
 */
#include "console/config_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs/file.h"

namespace garvik::console {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ConfigStoreTest : public ::testing::Test {
 protected:
  // The process id and test name keep tests that run at the same time in separate folders. The
  // removal clears what an earlier run with the same id may have left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("garvik-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // SetUp leaves "nested" uncreated, so tests can see whether a load makes folders and whether a
    // save makes the one it needs.
    path_ = dir_ / "nested" / "config.json";
    env_.set("GARVIK_CLI_CONFIG", path_.native());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Puts raw text in place without going through save_cli_config, so a test can store forms a save
  // would not produce. A failed ASSERT_TRUE ends only this helper, not the calling test.
  void write(std::string_view text) {
    fs::create_directories(path_.parent_path());
    ASSERT_TRUE(platform::fs::write_file(path_, text));
  }
  std::string read() { return *platform::fs::read_file(path_); }
  static void write_file_at(const fs::path& path, std::string_view text) { ASSERT_TRUE(platform::fs::write_file(path, text)); }

  fs::path dir_;
  fs::path path_;
  platform::process::FixedEnvironment env_;
};

// Only the id varies, so the history tests can tell entries apart by it. The 1 and 2 are the start
// and finish times.
HistoryEntry entry(std::string id) { return {"download", std::move(id), "download", "completed", 1, 2, "out", "s"}; }

TEST_F(ConfigStoreTest, MissingFileGivesDefaultsAndCreatesNothing) {
  auto config = load_cli_config(env_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->server_url, "http://127.0.0.1:8787");
  EXPECT_EQ(config->terminal_ui, default_terminal_ui_config());
  EXPECT_EQ(config->terminal_ui.profile, "balanced");
  EXPECT_EQ(config->terminal_ui.worker_count, 8u);
  EXPECT_TRUE(config->history.empty());
  // A load that finds no file must leave the disk alone, down to the parent folder.
  EXPECT_FALSE(fs::exists(path_.parent_path()));

  // An empty value is still a set one, so it replaces the default address.
  env_.set("GARVIK_SERVICE_URL", "");
  EXPECT_EQ(load_cli_config(env_)->server_url, "");
}

TEST_F(ConfigStoreTest, LoadAcceptsWhatTheFormAllows) {
  const std::string base = R"("serverUrl":"u","pairingCode":"p")";
  struct Case {
    std::string text;
    TerminalUiConfig terminal_ui;
    std::size_t entries;
  };
  // 65535 is the largest port a uint16 holds, and a worker count of 0 loads too: the reader checks
  // types, not sensible values.
  TerminalUiConfig port;
  port.proxy_port = 65535;
  port.worker_count = 0;
  TerminalUiConfig partial;
  partial.output_dir = "o";
  // Records may be objects or arrays in declared field order. The short array [null,"","o"] fills
  // proxyPort, panoidFile and outputDir, and the remaining fields take their defaults, which gives
  // the partial value above. A null port equals an absent one, and a negative start time is
  // accepted.
  const Case cases[] = {
      {"{" + base + R"(,"history":[]})", {}, 0},
      {"{" + base + R"(,"terminalUi":{},"history":[],"extra":{"x":1}})", {}, 0},
      {"{" + base + R"(,"terminalUi":{"proxyPort":null,"unknown":1},"history":[]})", {}, 0},
      {"{" + base + R"(,"terminalUi":{"proxyPort":65535,"workerCount":0},"history":[]})", port, 0},
      {R"(["u","p",[null,"","o"],[["k","i","c","s",5,null,null,null]]])", partial, 1},
      {"{" + base + R"(,"history":[{"kind":"k","id":"i","command":"c","state":"s","startedAtMillis":-5,"more":1}]})",
       {}, 1},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto config = load_cli_config(env_);
    ASSERT_TRUE(config) << c.text << ": " << config.error().message();
    EXPECT_EQ(config->terminal_ui, c.terminal_ui) << c.text;
    EXPECT_EQ(config->history.size(), c.entries) << c.text;
  }
}

TEST_F(ConfigStoreTest, LoadErrorsNameTheFieldAndPosition) {
  const std::string base = R"("serverUrl":"u","pairingCode":"p")";
  // Positions count from the start of the text: the object made of base alone is 35 characters
  // long, and the missing history is noticed at its closing brace, column 35. A default covers an
  // absent terminalUi but not a null one. 65536 and -1 lie just outside the port's range, and 1.0
  // is no integer. A HistoryEntry array needs all 8 elements, even though its last three fields
  // are optional.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{" + base + "}", "missing field `history` at line 1 column 35"},
      {"{" + base + R"(,"history":[{"kind":"k","id":"i","command":"c","state":"s"}]})",
       "missing field `startedAtMillis` at line 1 column 93"},
      {"{" + base + R"(,"serverUrl":"v","history":[]})", "duplicate field `serverUrl`"},
      {"{" + base + R"(,"terminalUi":null,"history":[]})", "invalid type: null, expected struct TerminalUiConfig"},
      {"{" + base + R"(,"terminalUi":{"proxyPort":65536},"history":[]})", "65536"},
      {"{" + base + R"(,"terminalUi":{"proxyPort":-1},"history":[]})", "-1"},
      {"{" + base + R"(,"terminalUi":{"workerCount":1.0},"history":[]})", "invalid type"},
      {R"(["u","p",{}])", "invalid length 3, expected struct CliConfig with 4 elements"},
      {R"({"serverUrl":"u","pairingCode":"p","history":[["k","i","c","s",5]]})",
       "invalid length 5, expected struct HistoryEntry with 8 elements"},
      {R"(["u","p",{},[],1])", "trailing characters"},
      {"{" + base + R"(,"history":[]} x)", "trailing characters"},
  };
  for (const auto& [text, message] : cases) {
    write(text);
    auto config = load_cli_config(env_);
    ASSERT_FALSE(config) << text;
    // Matching a part is enough, so a case can name just the telling piece, such as the rejected
    // number.
    EXPECT_THAT(config.error().message(), HasSubstr(message)) << text;
  }
}

TEST_F(ConfigStoreTest, SaveWritesTheExactFormPrivately) {
  CliConfig config = default_cli_config(env_);
  // Non-ASCII text must reach the file as plain UTF-8, not as escapes, while the quote in the
  // summary below must be escaped.
  config.pairing_code = "密码";
  config.history.push_back({"download", "tui-1", "download", "completed", 10, std::nullopt, std::nullopt, "a\"b"});
  ASSERT_TRUE(save_cli_config(config, env_));
  EXPECT_EQ(read(), R"({
  "serverUrl": "http://127.0.0.1:8787",
  "pairingCode": "密码",
  "terminalUi": {
    "proxyPort": null,
    "panoidFile": "",
    "outputDir": "",
    "profile": "balanced",
    "workerCount": 8,
    "publicServerUrl": "",
    "workerName": "",
    "workerSpec": ""
  },
  "history": [
    {
      "kind": "download",
      "id": "tui-1",
      "command": "download",
      "state": "completed",
      "startedAtMillis": 10,
      "finishedAtMillis": null,
      "outputDir": null,
      "summary": "a\"b"
    }
  ]
})");
  // The round trip compares every field, so nulls must come back as empty optionals.
  EXPECT_EQ(load_cli_config(env_), config);

  // A file that others could read is replaced by a private one; nothing is left beside it.
  ::chmod(path_.c_str(), 0644);
  // Changes the content too, so the check for an empty history below proves that the second save
  // really replaced the file.
  config.history.clear();
  ASSERT_TRUE(save_cli_config(config, env_));
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_THAT(read(), HasSubstr(R"("history": [])"));
  // Counts the folder's entries: config.json alone, with no temporary file left.
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator()), 1);
}

// A save killed mid-write leaves its temporary file, pairing code and all; the next save removes such files of its
// own naming once their writer is gone (or they are over an hour old), and nothing else.
TEST_F(ConfigStoreTest, SaveRemovesTheTemporaryFilesOfKilledSaves) {
  fs::create_directories(path_.parent_path());
  const std::string own = std::to_string(::getpid());
  // The parent gives a process id that is in use but is not this process's own.
  const std::string parent = std::to_string(::getppid());
  // A removable name is the target's file name, ".tmp-", a process id, a number and a hex part.
  // Each kept file misses one condition: "xyz" is not hex, another lacks the last two parts,
  // another belongs to a different target.
  const struct {
    std::string name;
    bool removed;
  } files[] = {
      {"config.json.tmp-999999999.0.a1b2c3", true},  // beyond any process id: its writer is gone
      {"config.json.tmp-" + own + ".7.ff", false},  // this process's: a save on another thread, perhaps
      {"config.json.tmp-" + own + ".8.ff", true},   // ... but not when it is two hours old
      {"config.json.tmp-" + parent + ".0.abc", false},  // a live writer's
      {"config.json.tmp-999999999.0.xyz", false},       // not our naming
      {"config.json.tmp-999999999", false},
      {"other.json.tmp-999999999.0.abc", false},
      {".config-x1y2.tmp", false},  // the dashboard's own
  };
  for (const auto& file : files) write_file_at(path_.parent_path() / file.name, R"({"pairingCode":"SECRET"})");
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // Set after the files are written, since writing would make the time fresh again.
  fs::last_write_time(path_.parent_path() / ("config.json.tmp-" + own + ".8.ff"), two_hours_ago);
  fs::create_directories(dir_ / "elsewhere");
  // Name and process id would qualify for removal, so the link survives only because it is not a
  // regular file.
  fs::create_symlink(dir_ / "elsewhere", path_.parent_path() / "config.json.tmp-999999998.0.abc");

  ASSERT_TRUE(save_cli_config(default_cli_config(env_), env_));
  for (const auto& file : files) EXPECT_EQ(fs::exists(path_.parent_path() / file.name), !file.removed) << file.name;
  // symlink_status looks at the link itself; a plain exists would follow it to the folder.
  EXPECT_TRUE(fs::exists(fs::symlink_status(path_.parent_path() / "config.json.tmp-999999998.0.abc")));
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(ConfigStoreTest, HistoryKeepsTheNewestFifty) {
  CliConfig config;
  // Ids 0 to 48 go in here and 49 next, which fills the list to exactly 50 without a cut.
  for (int i = 0; i < 49; ++i) push_history_entry(config, entry(std::to_string(i)));
  push_history_entry(config, entry("49"));
  EXPECT_EQ(config.history.size(), 50u);
  push_history_entry(config, entry("new"));
  ASSERT_EQ(config.history.size(), 50u);
  EXPECT_EQ(config.history.front().id, "new");
  // The 51st push drops id 0, the oldest, so 1 is now last.
  EXPECT_EQ(config.history.back().id, "1");

  // Sixty stored entries load and save as they are; only a push cuts them.
  for (int i = 0; i < 10; ++i) config.history.push_back(entry("old"));
  ASSERT_TRUE(save_cli_config(config, env_));
  EXPECT_EQ(load_cli_config(env_)->history.size(), 60u);
}

TEST_F(ConfigStoreTest, RecordHistoryAddsToTheFileOrWarns) {
  std::ostringstream warnings;
  record_history(entry("first"), env_, warnings);
  record_history(entry("second"), env_, warnings);
  EXPECT_EQ(warnings.str(), "");
  auto config = load_cli_config(env_);
  ASSERT_EQ(config->history.size(), 2u);
  EXPECT_EQ(config->history.front().id, "second");

  // The load fails on this text, so record_history never reaches the save.
  write("{broken");
  record_history(entry("third"), env_, warnings);
  EXPECT_THAT(warnings.str(), HasSubstr("warning: operation succeeded, but CLI history could not be saved: "));
  // The unreadable file is left as it was, not replaced by defaults plus one entry.
  EXPECT_EQ(read(), "{broken");
}

}  // namespace
}  // namespace garvik::console
