/*
 * Checks the command line parser through two tables, one of accepted argument lists with the
 * resulting options and one of refused lists with their exact error texts. Each row is parsed
 * afresh, so no state passes between rows.
 */
#include "web_launcher/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace garvik::web_launcher {
namespace {

// The defaults repeat those of LauncherOptions as literals, so a changed default there shows up as
// a failing row.
struct Case {
  std::vector<std::string> args;
  std::uint16_t port = 8790;
  std::string bind = "0.0.0.0";
  std::optional<std::string> dist_dir;
};

TEST(LauncherOptions, ReadsOptionsLeftToRightAndTheLastValueWins) {
  const Case cases[] = {
      {{}, 8790, "0.0.0.0", std::nullopt},
      {{"--port", "+8080"}, 8080, "0.0.0.0", std::nullopt},
      {{"--port", "08080"}, 8080, "0.0.0.0", std::nullopt},
      {{"--port", "65535"}, 65535, "0.0.0.0", std::nullopt},
      {{"--port", "1", "--port", "2"}, 2, "0.0.0.0", std::nullopt},
      {{"--bind", "--port"}, 8790, "--port", std::nullopt},  // the value is taken whatever it looks like
      {{"--bind", "::1", "--dist-dir", ""}, 8790, "::1", ""},
      {{"--dist-dir", "/srv/web", "--port", "9000"}, 9000, "0.0.0.0", "/srv/web"},
  };
  for (const auto& c : cases) {
    // The first row, with no arguments, pins the defaults. "+8080" and "08080" must both give
    // 8080, and 65535 is the highest port accepted.
    auto options = parse_launcher_options(c.args);
    // Asserts before reading the options, since an expected holding an error has no value to
    // compare; the message names the failing row.
    ASSERT_TRUE(options) << ::testing::PrintToString(c.args) << ": " << options.error().message();
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->bind, c.bind);
    EXPECT_EQ(options->dist_dir, c.dist_dir);
  }
}

// Covers a missing value, both ends of the port range, text that is not a number, help and unknown
// arguments. "--port=80" is unknown because a value must be a separate argument.
TEST(LauncherOptions, RefusesWithTheirTexts) {
  const std::string usage(usage_text);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--port"}, "--port 需要一个端口号"},
      {{"--bind"}, "--bind 需要一个地址"},
      {{"--dist-dir"}, "--dist-dir 需要一个目录"},
      {{"--port", "0"}, "--port 需要 1-65535 的数字"},
      {{"--port", "65536"}, "--port 需要 1-65535 的数字"},
      {{"--port", "-1"}, "--port 需要 1-65535 的数字"},
      {{"--port", "+"}, "--port 需要 1-65535 的数字"},
      {{"--port", ""}, "--port 需要 1-65535 的数字"},
      {{"--port", "80a"}, "--port 需要 1-65535 的数字"},
      {{"--port", "99999999999999999999"}, "--port 需要 1-65535 的数字"},
      {{"--port", "x", "--port", "80"}, "--port 需要 1-65535 的数字"},  // stops at the first mistake
      {{"-h"}, usage},
      {{"--port", "80", "--help"}, usage},
      {{"--port=80"}, "未知参数: --port=80\n" + usage},
      {{"--port", "1", "tui"}, "未知参数: tui\n" + usage},
  };
  // Whole texts are compared, so help must return the bare usage while an unknown argument is
  // named on a line before it.
  for (const auto& [args, text] : cases) {
    auto options = parse_launcher_options(args);
    ASSERT_FALSE(options) << ::testing::PrintToString(args);
    EXPECT_EQ(options.error().message(), text) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace garvik::web_launcher
