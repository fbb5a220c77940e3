// garvik starts integrated workers with a command line of its own making; the worker must read it as meant.

#include <cstdlib>

#include <gtest/gtest.h>

#include "service/integrated_worker.h"
#include "worker/cli.h"

namespace garvik::worker {
namespace {

TEST(IntegratedWorkerCommand, ReadsAsARealRunWithTheDefaultPacingAndTheCodeFromTheEnvironment) {
  // A leading dash makes each of these texts look like an option, and --help would end the parse
  // with the help text if it were read as one.
  const service::WorkerLaunch launch{.server_url = "-http://10.0.0.2:8787",
                                     .pairing_code = "-CODE_1",
                                     .node_name = "--help",
                                     .workers = 128,
                                     .proxy_port = 7890};
  const auto command = service::worker_command("/opt/garvik-worker", launch);
  // One variable, the pairing code, is expected, and the lines below index it, so a wrong count
  // has to end the test here.
  ASSERT_EQ(command.env.size(), 1u);
  ::setenv(command.env[0].first.c_str(), command.env[0].second.c_str(), 1);
  // The parser takes the program path first, so it is put in front of the arguments.
  std::vector<std::string> argv = {"garvik-worker"};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  auto cli = parse_worker_cli(argv);
  ::unsetenv(command.env[0].first.c_str());
  ASSERT_TRUE(cli) << cli.error().text;
  const auto* run = std::get_if<worker::Run>(&*cli);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->server, "-http://10.0.0.2:8787");
  EXPECT_EQ(run->pairing_code, "-CODE_1");
  EXPECT_EQ(run->name, "--help");
  EXPECT_EQ(run->workers, 128u);
  // The launch carries no pacing and no task limit, so the command line's defaults are expected.
  EXPECT_EQ(run->interval_ms, 1000u);
  EXPECT_EQ(run->max_tasks, 0u);
  EXPECT_TRUE(run->real);
  EXPECT_EQ(run->proxy_port, 7890);
  for (const auto& arg : command.args) EXPECT_EQ(arg.find("CODE"), std::string::npos) << arg;
}

}  // namespace
}  // namespace garvik::worker
