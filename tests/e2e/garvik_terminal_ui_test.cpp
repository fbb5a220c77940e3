// `garvik tui` as a user runs it: the real program finding a Python, running the dashboard script and reporting how
// it ended. The dashboard here is a small stand-in named by GARVIK_TUI_SCRIPT.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/program.h"

namespace garvik::e2e {
namespace {

class GarvikTerminalUi : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("garvik-e2e-tui-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A blank GARVIK_PYTHON is ignored, so the usual interpreters run whatever the caller's environment names.
  std::map<std::string, std::string> environment(const fs::path& script) const {
    return {{"GARVIK_TUI_SCRIPT", script.string()}, {"GARVIK_PYTHON", " "}};
  }

  fs::path dir_;
};

TEST_F(GarvikTerminalUi, FailuresAreReportedOnStandardErrorWithExitStatus1) {
  write_all(dir_ / "exits-2.py", "raise SystemExit(2)\n");
  struct Case {
    fs::path script;
    std::string err;
  };
  const Case cases[] = {
      {dir_ / "exits-2.py", "error: Garvik terminal UI exited with status 2\n"},
      {dir_, "error: GARVIK_TUI_SCRIPT does not point to a file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Program program(dir_, {"tui"}, environment(c.script));
    EXPECT_EQ(program.exit_code(), 1);
    EXPECT_EQ(program.err(), c.err);
    EXPECT_EQ(program.out(), "");
  }
}

TEST_F(GarvikTerminalUi, DashboardRunsWithoutSitePackagesAndGetsTheArgumentsAndProgramFolder) {
  const auto script = dir_ / "record.py";
  write_all(script,
            "import json, os, sys\n"
            "with open(" + nlohmann::json((dir_ / "record.json").string()).dump() + ", 'w') as out:\n"
            "    json.dump({'argv': sys.argv, 'no_site': sys.flags.no_site,\n"
            "               'bin': os.environ.get('GARVIK_BIN_DIR'), 'config': os.environ.get('GARVIK_CLI_CONFIG')}, out)\n");
  auto variables = environment(script);
  // With a script of one's own the configuration is never looked at, so even a setting that names no file is fine.
  variables["GARVIK_CLI_CONFIG"] = "/";
  Program program(dir_, {"tui", "--refresh", "two words"}, variables);
  ASSERT_EQ(program.exit_code(), 0) << program.err();
  const auto record = nlohmann::json::parse(read_all(dir_ / "record.json"));
  EXPECT_EQ(record["argv"], nlohmann::json({script.string(), "tui", "--refresh", "two words"}));
  EXPECT_EQ(record["no_site"], 1);
  EXPECT_EQ(fs::path(record["bin"].get<std::string>()), fs::canonical(GARVIK_PROGRAM).parent_path());
  EXPECT_EQ(record["config"], "/");
}

}  // namespace
}  // namespace garvik::e2e
