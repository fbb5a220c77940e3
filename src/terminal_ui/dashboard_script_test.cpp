/*
 * Runs the script lookup and installation against real files in a temporary folder. The tests
 * follow the two ways a script is chosen: one named by the environment, which must be left
 * untouched, and the built-in one, which is written beside the configuration file. Both results
 * and side effects are checked, such as modification times and folders that must not appear. The
 * fixture points the home and configuration variables into its own folder, and tests that need
 * other values change the environment before calling locate_script.
 */
#include "terminal_ui/dashboard_script.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/file.h"
#include "platform/text/utf8.h"

namespace garvik::terminal_ui {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view embedded = "import curses\nprint('dashboard')\n";

// Gives each test a folder named after the process and the test, so parallel runs do not share
// files.
class DashboardScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("garvik-tui-script-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process numbers are reused, so a folder left by an interrupted run may still be there.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    environment_.set("HOME", (dir_ / "home").native());
    environment_.set("XDG_CONFIG_HOME", (dir_ / "config").native());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // ASSERT needs a function returning void and leaves only this helper: after a failed write the
  // test is marked failed but carries on.
  void write(const fs::path& path, std::string_view bytes) { ASSERT_TRUE(platform::fs::write_file(path, bytes)); }
  static std::string read(const fs::path& path) { return platform::fs::read_file(path).value_or("<unreadable>"); }

  fs::path dir_;
  platform::process::FixedEnvironment environment_;
};

TEST_F(DashboardScriptTest, ExistingScriptIsKeptOnlyWhenItHoldsExactlyTheBuiltInBytes) {
  std::string changed(embedded);
  // Flips "c" to "C" in "curses". The length stays the same, so only a comparison of the bytes can
  // notice.
  changed[7] ^= 0x20;
  std::string longer(embedded);
  // The built-in bytes are a complete prefix of this one, which catches a check that stops reading
  // at the script's length and calls it equal.
  longer += '#';
  struct Case {
    std::string_view name;
    std::string existing;
    bool kept;
  };
  const Case cases[] = {
      {"same bytes", std::string(embedded), true},
      {"one byte changed", changed, false},
      {"shorter", std::string(embedded.substr(0, embedded.size() - 1)), false},
      {"longer", longer, false},
      {"empty", "", false},
  };
  const auto script = dir_ / script_file_name;
  // A date 400 days back cannot be confused with a fresh write, so an unchanged time proves the
  // file was not replaced.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(script, c.existing);
    fs::last_write_time(script, long_ago);
    auto installed = install_script(dir_, embedded);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, script);
    EXPECT_EQ(read(script), embedded);
    EXPECT_EQ(fs::last_write_time(script) == long_ago, c.kept);
    // Nothing but the script is left behind in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  }
}

TEST_F(DashboardScriptTest, FolderInTheScriptsPlaceFailsWithTheSystemText) {
  // The folder is no regular file to compare with, so install_script goes on to write, and a file
  // cannot be renamed over a directory.
  fs::create_directories(dir_ / script_file_name);
  auto installed = install_script(dir_, embedded);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "Is a directory (os error 21)");
}

TEST_F(DashboardScriptTest, ScriptNamedByTheEnvironmentIsUsedAsItIsWithoutLookingAtTheConfiguration) {
  const auto own = dir_ / "own.py";
  write(own, "print('mine')\n");
  fs::create_directories(dir_ / "folder");
  // Links are followed before the type is judged: one leading to a file is accepted, one leading
  // to a folder is not.
  fs::create_symlink(own, dir_ / "link.py");
  fs::create_symlink(dir_ / "folder", dir_ / "folder-link");
  struct Case {
    std::string value;
    bool accepted;
  };
  // The empty value counts as set. It fails as a path instead of falling back to the built-in
  // script.
  const Case cases[] = {
      {own.string(), true},
      {(dir_ / "link.py").string(), true},
      {(dir_ / "folder").string(), false},
      {(dir_ / "folder-link").string(), false},
      {(dir_ / "missing.py").string(), false},
      {"", false},
  };
  // A configuration path that would fail the launch if it were consulted.
  environment_.set("GARVIK_CLI_CONFIG", "/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    environment_.set("GARVIK_TUI_SCRIPT", c.value);
    auto location = locate_script(environment_, embedded);
    if (c.accepted) {
      ASSERT_TRUE(location) << location.error().message();
      // The path comes back as given, with the link not resolved to its target.
      EXPECT_EQ(location->script, fs::path(c.value));
      EXPECT_FALSE(location->config);
    } else {
      ASSERT_FALSE(location);
      EXPECT_EQ(location.error().message(), "GARVIK_TUI_SCRIPT does not point to a file");
    }
  }
  EXPECT_EQ(read(own), "print('mine')\n");
  // Neither folder was created, so the launch stopped short of preparing a place for the built-in
  // script.
  EXPECT_FALSE(fs::exists(dir_ / "config"));
  EXPECT_FALSE(fs::exists(dir_ / "home"));
}

TEST_F(DashboardScriptTest, BuiltInScriptIsPlacedBesideConfigJson) {
  // An absent value leaves the fixture's setting in place, so each row states only what it
  // changes.
  struct Case {
    std::optional<std::string> tui_script;
    std::optional<std::string> cli_config;
    std::optional<std::string> xdg_config;
    fs::path config;
  };
  const fs::path usual = dir_ / "config" / "garvik" / "config.json";
  // The rows also show the order of fallback: an unusable GARVIK_CLI_CONFIG gives way to
  // XDG_CONFIG_HOME, and an unusable XDG_CONFIG_HOME to .config under HOME.
  const Case cases[] = {
      // The configuration folder is made with its missing ancestors.
      {std::nullopt, std::nullopt, std::nullopt, usual},
      {std::nullopt, (dir_ / "elsewhere" / "deep" / "settings.json").string(), std::nullopt,
       dir_ / "elsewhere" / "deep" / "settings.json"},
      // A value that is not UTF-8 counts as unset.
      {std::string("/tmp/\xff.py"), std::nullopt, std::nullopt, usual},
      {std::nullopt, (dir_ / "bad\xff" / "settings.json").string(), std::nullopt, usual},
      {std::nullopt, std::nullopt, (dir_ / "bad\xc3").string(), dir_ / "home" / ".config" / "garvik" / "config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // A fresh copy for each row keeps one row's variables from leaking into the next.
    platform::process::FixedEnvironment environment = environment_;
    if (c.tui_script) environment.set("GARVIK_TUI_SCRIPT", *c.tui_script);
    if (c.cli_config) environment.set("GARVIK_CLI_CONFIG", *c.cli_config);
    if (c.xdg_config) environment.set("XDG_CONFIG_HOME", *c.xdg_config);
    auto location = locate_script(environment, embedded);
    ASSERT_TRUE(location) << location.error().message();
    EXPECT_EQ(location->script, c.config.parent_path() / script_file_name);
    EXPECT_EQ(read(location->script), embedded);
    EXPECT_EQ(location->config, c.config);
    // Several rows share the usual folder. Removing it makes each of them create the folder and
    // script anew.
    fs::remove_all(c.config.parent_path());
  }
  // Had a value that is not UTF-8 been used as a path, its folder would now stand directly under
  // dir_.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_TRUE(platform::text::is_valid_utf8(entry.path().filename().native())) << entry.path();
  }
}

TEST_F(DashboardScriptTest, FailuresToPlaceTheBuiltInScript) {
  // An ordinary file where a parent folder is needed, so creating the configuration folder must
  // fail.
  write(dir_ / "plain-file", "");
  struct Case {
    std::optional<std::string> cli_config;
    // None stands for a program built without the script. That is reported before any
    // configuration path is looked up.
    std::optional<std::string_view> embedded;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "the terminal dashboard script was not built into this program"},
      {"/", embedded, "GARVIK_CLI_CONFIG must point to a file, not a directory"},
      {(dir_ / "plain-file" / "config.json").string(), embedded, "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    platform::process::FixedEnvironment environment = environment_;
    if (c.cli_config) environment.set("GARVIK_CLI_CONFIG", *c.cli_config);
    auto location = locate_script(environment, c.embedded);
    ASSERT_FALSE(location);
    EXPECT_EQ(location.error().message(), c.message);
  }
  // The first row would use this folder, so its absence shows that a missing script fails before
  // anything is created.
  EXPECT_FALSE(fs::exists(dir_ / "config"));
}

}  // namespace
}  // namespace garvik::terminal_ui
