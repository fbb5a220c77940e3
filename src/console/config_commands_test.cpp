/*
 * Runs the config and history commands against a real config file in a temporary directory, with
 * string streams in place of the terminal. The fixture's environment points GARVIK_CLI_CONFIG at
 * that file, so the user's own configuration stays untouched. Because the commands load the file
 * anew on each call, a test can change the state by writing the file directly and check the
 * outcome through stored().
 */
#include "console/config_commands.h"

#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <limits>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs/file.h"

namespace garvik::console {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Gives each test its own directory, named after the process id and the test, so test processes
// running side by side don't share a config.json.
class ConfigCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("garvik-config-commands-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left; the tests rely on
    // starting without a config file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.set("GARVIK_CLI_CONFIG", (dir_ / "config.json").native());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Empties out_ first, so afterwards it holds the output of this call alone. With the default
  // input, a pairing code of "-" meets the end of input at once.
  std::expected<void, Error> set(ConfigSetCommand command, std::string input = {}) {
    std::istringstream in(input);
    out_.str("");
    return run_config_command(ConfigSet{std::move(command)}, std::nullopt, env_, in, out_, err_);
  }
  // Dereferences without a check, so the file must be loadable or absent; an absent file yields a
  // default config. Don't call it after writing a broken one.
  CliConfig stored() { return *load_cli_config(env_); }

  fs::path dir_;
  platform::process::FixedEnvironment env_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// Works through the precedence step by step: the option, then the built-in default with nothing
// set, a blank serverUrl that yields to the environment, a filled one that beats it, and a broken
// file that counts as no setting.
TEST_F(ConfigCommandsTest, ServiceUrlComesFromTheFirstSourceThatHasOne) {
  EXPECT_EQ(resolve_service_url(" http://10.0.0.2:8787/// ", env_), "http://10.0.0.2:8787");
  EXPECT_EQ(resolve_service_url(std::nullopt, env_), "http://127.0.0.1:8787");
  ASSERT_TRUE(platform::fs::write_file(dir_ / "config.json", R"({"serverUrl":"  ","pairingCode":"","history":[]})"));
  env_.set("GARVIK_SERVICE_URL", "http://env:1/");
  EXPECT_EQ(resolve_service_url(std::nullopt, env_), "http://env:1");
  ASSERT_TRUE(platform::fs::write_file(dir_ / "config.json", R"({"serverUrl":"http://file:2","pairingCode":"","history":[]})"));
  EXPECT_EQ(resolve_service_url(std::nullopt, env_), "http://file:2");
  ASSERT_TRUE(platform::fs::write_file(dir_ / "config.json", "{broken"));
  EXPECT_EQ(resolve_service_url(std::nullopt, env_), "http://env:1");
}

TEST_F(ConfigCommandsTest, SetChangesOneFieldAndShowMasksTheCode) {
  ASSERT_TRUE(set(SetServerUrl{"  http://127.0.0.1:9000//  "}));
  EXPECT_EQ(out_.str(), "config updated\n");
  EXPECT_EQ(stored().server_url, "http://127.0.0.1:9000");
  // An empty URL does not stay empty: normalising turns it into the default controller's address,
  // and that is what gets stored.
  ASSERT_TRUE(set(SetServerUrl{""}));
  EXPECT_EQ(stored().server_url, "http://127.0.0.1:8787");

  ASSERT_TRUE(set(SetPairingCode{" CODE "}));
  // The spaces survive, in contrast to the URL above, which is trimmed.
  EXPECT_EQ(stored().pairing_code, " CODE ");
  EXPECT_EQ(stored().server_url, "http://127.0.0.1:8787");
  // "-" takes the code from standard input, so it never appears in the command line.
  ASSERT_TRUE(set(SetPairingCode{"-"}, "FROM-STDIN\r\nignored\n"));
  // Only the first line is taken, without its carriage return.
  EXPECT_EQ(stored().pairing_code, "FROM-STDIN");
  EXPECT_EQ(set(SetPairingCode{"-"}, "").error().message(), "no pairing code on standard input");
  // The failed read above must not have touched the stored code.
  EXPECT_EQ(stored().pairing_code, "FROM-STDIN");

  std::istringstream in;
  std::ostringstream show;
  // The server passed in affects only the effective URL; the stored server-url line still shows
  // the configured one.
  ASSERT_TRUE(run_config_command(ConfigShow{}, " http://x:1/ ", env_, in, show, err_));
  EXPECT_EQ(show.str(), "config file: " + (dir_ / "config.json").string() +
                            "\nserver-url:  http://127.0.0.1:8787\npairing-code: ****\nhistory:     0 entries\n"
                            "effective server-url: http://x:1\n");
  ASSERT_TRUE(set(SetPairingCode{""}));
  show.str("");
  ASSERT_TRUE(run_config_command(ConfigShow{}, std::nullopt, env_, in, show, err_));
  EXPECT_THAT(show.str(), HasSubstr("pairing-code: (none)\n"));
}

// The write is refused because loading comes first: set fails before it reaches the save, and the
// file keeps its exact bytes.
TEST_F(ConfigCommandsTest, BrokenFileStopsTheCommandsAndIsNeverOverwritten) {
  ASSERT_TRUE(platform::fs::write_file(dir_ / "config.json", "{broken"));
  EXPECT_FALSE(set(SetServerUrl{"http://x"}));
  std::istringstream in;
  EXPECT_FALSE(run_config_command(ConfigShow{}, std::nullopt, env_, in, out_, err_));
  EXPECT_FALSE(run_history_command({20}, env_, out_));
  EXPECT_EQ(*platform::fs::read_file(dir_ / "config.json"), "{broken");
}

// History times print in local time, so the zone is fixed to UTC to make the expected text hold on
// any machine. The setting applies to the whole process and stays in place after this test.
TEST_F(ConfigCommandsTest, HistoryTable) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::ostringstream out;
  ASSERT_TRUE(run_history_command({20}, env_, out));
  EXPECT_EQ(out.str(), "no recent history\n");

  CliConfig config = stored();
  // Entries lie one minute apart: i = 9 gives 540,000 ms, printed as 00:09.
  for (int i = 0; i < 10; ++i) {
    push_history_entry(config, {"download", fmt::format("id{}", i), "download", "completed", i * 60'000, std::nullopt,
                                std::nullopt, fmt::format("success={}", i)});
  }
  // The newest entry comes first, so index 1 is id8 and index 2 is id7. They cover a missing
  // summary and a time beyond the calendar range.
  config.history[1].summary.reset();
  config.history[2].started_at_millis = std::numeric_limits<std::int64_t>::min();
  ASSERT_TRUE(save_cli_config(config, env_));
  out.str("");
  ASSERT_TRUE(run_history_command({3}, env_, out));
  // The limit of 3 keeps the three newest of ten. The id8 row ends in a space, because the
  // separator is printed even when the summary is missing.
  EXPECT_EQ(out.str(),
            "1970-01-01 00:09 download     completed                id9          success=9\n"
            "1970-01-01 00:08 download     completed                id8          \n"
            "-9223372036854775808 download     completed                id7          success=7\n");
  out.str("");
  ASSERT_TRUE(run_history_command({0}, env_, out));
  EXPECT_EQ(out.str(), "no recent history\n");
  // One millisecond before the epoch must round down to the previous minute, not up to 1970-01-01
  // 00:00.
  EXPECT_EQ(format_history_time(-1), "1969-12-31 23:59");
}

}  // namespace
}  // namespace garvik::console
