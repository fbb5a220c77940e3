/*
 * Checks the folder lookups against environments built in memory, so the process's own variables
 * play no part. The fixture gives each test a temporary home folder, writes "user-dirs.dirs" below
 * it, and compares what the lookups return with paths under that home. The config.json tests
 * instead run a table of settings against literal paths, the working folder and the current user's
 * entry in the user database.
 */
#include "platform/fs/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs/file.h"

namespace garvik::platform::fs {
namespace {

class XdgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests running at the same time, in one process or several,
    // out of each other's folders.
    home_ = std::filesystem::temp_directory_path() /
            ("garvik-xdg-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended before TearDown may have left a folder of this
    // name with an old "user-dirs.dirs" in it.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / ".config");
    environment_.set("HOME", home_.native());
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  void user_dirs(std::string_view text) { ASSERT_TRUE(write_file(home_ / ".config" / "user-dirs.dirs", text)); }

  std::filesystem::path home_;
  process::FixedEnvironment environment_;
};

TEST_F(XdgTest, DocumentsFolderFromUserDirsFile) {
  struct Case {
    std::string_view file;
    std::optional<std::string> expected;  // relative to HOME when it does not start with '/'
  };
  // The third case combines leading spaces, escaped quotes and a CRLF ending: the raw value
  // $HOME/My \"Files\" must come out as My "Files" below home_, with no stray carriage return.
  const Case cases[] = {
      {"# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "Docs"},
      {"XDG_DOCUMENTS_DIR=\"/srv/shared docs\"\n", "/srv/shared docs"},
      {"  XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Files\\\"\"\r\n", "My \"Files\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Old\"\nXDG_DOCUMENTS_DIR=\"$HOME/New\"\n", "New"},
      // The home folder itself marks the directory as unused.
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", std::nullopt},
      // Only "$HOME/..." and absolute paths are the file's forms.
      {"XDG_DOCUMENTS_DIR=\"Documents\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", std::nullopt},
      {"#XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    user_dirs(c.file);
    auto found = user_dir(environment_, "DOCUMENTS");
    // Leaves the iteration here because neither optional may be dereferenced when no folder is
    // expected.
    if (!c.expected) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.expected->starts_with('/') ? std::filesystem::path(*c.expected) : home_ / *c.expected);
  }
}

TEST_F(XdgTest, ConfigFolderFollowsXdgConfigHomeWhenAbsolute) {
  std::filesystem::create_directories(home_ / "elsewhere");
  // Both files exist and name different folders, so the result shows which configuration folder
  // was read.
  ASSERT_TRUE(write_file(home_ / "elsewhere" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/FromElsewhere\"\n"));
  user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/FromDotConfig\"\n");

  environment_.set("XDG_CONFIG_HOME", (home_ / "elsewhere").native());
  EXPECT_EQ(user_dir(environment_, "DOCUMENTS"), home_ / "FromElsewhere");
  environment_.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(user_dir(environment_, "DOCUMENTS"), home_ / "FromDotConfig");
}

TEST_F(XdgTest, DataAndCacheFoldersFollowTheirVariableWhenAbsolute) {
  using Lookup = std::optional<std::filesystem::path> (*)(const process::Environment&);
  const struct {
    Lookup lookup;
    const char* variable;
    const char* fallback;
  } folders[] = {{data_dir, "XDG_DATA_HOME", ".local/share"}, {cache_dir, "XDG_CACHE_HOME", ".cache"}};
  for (const auto& f : folders) {
    // A fresh copy per folder, so HOME stays set while a variable changed for one lookup cannot
    // reach the next.
    process::FixedEnvironment environment = environment_;
    EXPECT_EQ(f.lookup(environment), home_ / f.fallback);
    environment.set(f.variable, "/srv/x");
    EXPECT_EQ(f.lookup(environment), "/srv/x");
    environment.set(f.variable, "relative");
    EXPECT_EQ(f.lookup(environment), home_ / f.fallback);
    // No HOME here: the relative value is ignored and there is nothing to build the fallback from,
    // so the lookup yields none.
    EXPECT_FALSE(f.lookup(process::FixedEnvironment{{f.variable, "relative"}})) << f.variable;
  }
}

TEST_F(XdgTest, NothingKnownWithoutHomeOrFile) {
  EXPECT_FALSE(user_dir(environment_, "DOCUMENTS"));  // no user-dirs.dirs
  process::FixedEnvironment empty{{"HOME", ""}};
  EXPECT_FALSE(home_dir(empty));
  EXPECT_FALSE(config_dir(empty));
  EXPECT_FALSE(user_dir(empty, "DOCUMENTS"));
}

TEST(CliConfigPath, OneAbsolutePathWhateverTheSetting) {
  const auto cwd = std::filesystem::current_path();
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_TRUE(user != nullptr && user->pw_dir != nullptr);
  // Copied at once, since getpwuid returns storage that a later user database lookup may
  // overwrite, and cli_config_path can make one itself.
  const std::string user_home = user->pw_dir;
  struct Case {
    process::FixedEnvironment environment;
    std::string expected;  // empty: the directory error
  };
  // The directory check goes by the spelling: "/etc" passes because it ends in a name, while "a/",
  // "." and "a/.." do not. "~" alone fails as it is just the home folder. Blank text trims to
  // nothing and falls through to the configuration folder.
  const Case cases[] = {
      {{{"GARVIK_CLI_CONFIG", "my.json"}, {"HOME", "/h"}}, (cwd / "my.json").native()},
      {{{"GARVIK_CLI_CONFIG", "  ~/conf/c.json \n"}, {"HOME", "/h"}}, "/h/conf/c.json"},
      {{{"GARVIK_CLI_CONFIG", "/etc"}, {"HOME", "/h"}}, "/etc"},
      {{{"GARVIK_CLI_CONFIG", "/"}}, ""},
      {{{"GARVIK_CLI_CONFIG", "."}}, ""},
      {{{"GARVIK_CLI_CONFIG", "a/.."}}, ""},
      {{{"GARVIK_CLI_CONFIG", "~"}, {"HOME", "/h"}}, ""},
      {{{"GARVIK_CLI_CONFIG", "a/"}}, ""},
      {{{"GARVIK_CLI_CONFIG", "  "}, {"HOME", "/h"}}, "/h/.config/garvik/config.json"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}}, "/h/.config/garvik/config.json"},
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", ""}}, "/x/garvik/config.json"},
      // A value that is not UTF-8 counts as unset.
      {{{"GARVIK_CLI_CONFIG", "/c\xff.json"}, {"HOME", "/h"}}, "/h/.config/garvik/config.json"},
      {{{"XDG_CONFIG_HOME", "/x\xc3"}, {"HOME", "/h"}}, "/h/.config/garvik/config.json"},
      {{{"GARVIK_CLI_CONFIG", "~/c.json"}, {"HOME", "/h\xff"}}, user_home + "/c.json"},
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h\xff"}}, "/x/garvik/config.json"},
      {{{"HOME", "/h\xff"}}, user_home + "/.config/garvik/config.json"},
  };
  for (const auto& c : cases) {
    auto path = cli_config_path(c.environment);
    if (c.expected.empty()) {
      // Stops the test on a mismatch, because error() may only be called on a result that holds no
      // path.
      ASSERT_FALSE(path) << path->native();
      EXPECT_EQ(path.error().message(), "GARVIK_CLI_CONFIG must point to a file, not a directory");
    } else {
      ASSERT_TRUE(path) << path.error().message();
      // Compares the native text, as path equality works by elements and would let a doubled slash
      // pass.
      EXPECT_EQ(path->native(), c.expected);
    }
  }
}

}  // namespace
}  // namespace garvik::platform::fs
