#include "platform/process/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace garvik::platform::process {
namespace {

// The programs ignore SIGPIPE and SIGXFSZ for themselves; a program they start (a worker, the area fetch, a
// browser) must get the signals' default actions back, as if started from a shell.
TEST(ChildProcess, AChildStartsWithTheSignalsThisProgramIgnoresAtTheirDefault) {
  const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                    ("garvik-child-signals-" + std::to_string(::getpid()));
  struct sigaction ignore {}, old_pipe {}, old_size {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGXFSZ, &ignore, &old_size);
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "grep SigIgn /proc/self/status"};
  command.stdout_mode = Stdio::file;
  command.output_file = out;
  auto child = ChildProcess::spawn(command);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGXFSZ, &old_size, nullptr);
  ASSERT_TRUE(child) << child.error().message();
  auto status = child->wait();
  ASSERT_TRUE(status && exited_successfully(*status));
  std::ifstream in(out);
  std::string label, mask;
  in >> label >> mask;
  std::filesystem::remove(out);
  ASSERT_EQ(label, "SigIgn:");
  const unsigned long long ignored = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u);
}

}  // namespace
}  // namespace garvik::platform::process
