/*
 * Checks run_program from the outside, by its exit status and the text it leaves on a string
 * stream. The first tests call it in the test process with bodies that succeed, return an error or
 * throw. The last one needs a process-wide file size limit, so it forks and judges the child by
 * its wait status and by what remains in the temporary directory.
 */
#include "bin/common/program.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <stdexcept>

#include "core/manifest_files.h"
#include "core/manifest_rows.h"
#include "core/testing/temp_dir.h"

namespace garvik::bin::common {
namespace {

// The strings are taken by value because argv needs mutable char pointers, and they must outlive
// the call those pointers are passed to. No null pointer ends the array, so the code under test
// may rely on argc alone.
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
                  // The span views a vector local to run_program, so the arguments are copied out
                  // before it returns.
                  seen.assign(args.begin(), args.end());
                  return {};
                },
                errors),
            0);
  EXPECT_EQ(seen, (std::vector<std::string>{"--port", "9000"}));
  EXPECT_EQ(errors.str(), "");
  // std::signal answers the previous disposition, so this reads what run_program left behind while
  // setting the same value again.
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
  // The outermost context is the message and is not counted as a cause: "deep" under "middle"
  // under "top" has two causes, so numbers appear, while "refused" under "could not reach" has one
  // and gets none.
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

using ProgramUnderFileSizeLimit = testing::TempDirTest;

// A file size limit (ulimit -f, a service manager's limit) sends SIGXFSZ, whose default action ends the program
// without a word and leaves its temporary behind. Run as a program starts, from the signal's default action, the
// job-end write must instead fail with the system's reason and leave the earlier manifest whole.
TEST_F(ProgramUnderFileSizeLimit, AManifestWritePastTheLimitIsToldAndLeavesNoTemporary) {
  std::string earlier = "panoid,status,filename,error\n";
  for (int i = 0; i < 2000; ++i) earlier += fmt::format("PanoRow{:06},success,row{}.jpg,\n", i, i);
  put("download_manifest.csv", earlier);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit and the signal reset stay in the child. Ignored signals are inherited across fork
  // and earlier tests leave SIGXFSZ ignored, so without the reset the child would not show that
  // run_program sets it. It leaves through _exit so that the test runner's own cleanup does not
  // run twice.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    // The earlier file fits with 100 bytes to spare, but fifty more rows do not: their
    // 13-character ids alone take 650 bytes.
    const rlimit limit{earlier.size() + 100, earlier.size() + 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::ostringstream errors;
    const int code = run({"garvik-tui"}, [&](std::span<const std::string>) -> std::expected<void, Error> {
      std::vector<core::ManifestRow> rows;
      for (int i = 0; i < 50; ++i) {
        core::ManifestRow row = core::build_status_row(fmt::format("PanoNew{:06}", i), "success", 3, "");
        row.filename = fmt::format("n{}.jpg", i);
        rows.push_back(std::move(row));
      }
      auto outputs = core::write_manifests(dir_, rows, {});
      if (outputs.write_failures.empty()) return {};
      // Handing the write failure back as the body's error makes the run answer 1 with the reason
      // in its text, the only outcome for which the child exits 0.
      return std::unexpected(Error(outputs.write_failures.front().text()));
    }, errors);
    ::_exit(code == 1 && errors.str().find("File too large") != std::string::npos ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Death by signal is checked first, since an exit status means something only for a child that
  // exited normally.
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failure was not told";
  EXPECT_EQ(read("download_manifest.csv"), earlier);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "a temporary was left";
}

}  // namespace
}  // namespace garvik::bin::common
