#include "bin/common/program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <stdexcept>

namespace garvik::bin::common {
namespace {

int run(std::vector<std::string> argv_text, const ProgramBody& body, std::ostringstream& errors,
        FailureReport report = FailureReport::one_line) {
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  return run_program(static_cast<int>(argv.size()), argv.data(), body, errors, report);
}

TEST(RunProgram, TheBodyGetsTheArgumentsAfterTheNameAndAFailureEndsWithItsChain) {
  std::ostringstream errors;
  std::vector<std::string> seen;
  EXPECT_EQ(run({"garvik", "--port", "9000"},
                [&](std::span<const std::string> args) -> std::expected<void, Error> {
                  seen.assign(args.begin(), args.end());
                  return {};
                },
                errors),
            0);
  EXPECT_EQ(seen, (std::vector<std::string>{"--port", "9000"}));
  EXPECT_EQ(errors.str(), "");
  EXPECT_EQ(std::signal(SIGPIPE, SIG_IGN), SIG_IGN);

  EXPECT_EQ(run({"garvik"},
                [](std::span<const std::string>) -> std::expected<void, Error> {
                  return std::unexpected(Error("no such file").context("无法监听 0.0.0.0:8790"));
                },
                errors),
            1);
  EXPECT_EQ(errors.str(), "error: 无法监听 0.0.0.0:8790: no such file\n");

  std::ostringstream thrown;
  EXPECT_EQ(run({"garvik"}, [](std::span<const std::string>) -> std::expected<void, Error> {
              throw std::runtime_error("boom");
            }, thrown),
            1);
  EXPECT_EQ(thrown.str(), "error: boom\n");
}

TEST(RunProgram, CausedByReportListsTheCausesNearestFirst) {
  const std::pair<Error, std::string> cases[] = {
      {Error("plain"), "Error: plain\n"},
      {Error("refused").context("could not reach"), "Error: could not reach\n\nCaused by:\n    refused\n"},
      {Error("deep").context("middle").context("top"), "Error: top\n\nCaused by:\n    0: middle\n    1: deep\n"},
  };
  for (const auto& [error, text] : cases) {
    std::ostringstream errors;
    EXPECT_EQ(run({"garvik-tui"}, [&](std::span<const std::string>) -> std::expected<void, Error> {
                return std::unexpected(error);
              }, errors, FailureReport::caused_by), 1);
    EXPECT_EQ(errors.str(), text);
  }
}

}  // namespace
}  // namespace garvik::bin::common
