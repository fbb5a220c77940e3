#include "bin/common/program.h"

#include <csignal>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace garvik::bin::common {

int run_program(int argc, char** argv, const ProgramBody& body, std::ostream& errors) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::expected<void, Error> result;
  try {
    result = body(args);
  } catch (const std::exception& e) {
    result = std::unexpected(Error(e.what()));
  }
  if (result) return 0;
  errors << "error: " << result.error().chain(": ") << "\n" << std::flush;
  return 1;
}

int run_program(int argc, char** argv, const ProgramBody& body) { return run_program(argc, argv, body, std::cerr); }

std::expected<std::shared_ptr<commands::Services>, Error> make_services() {
  try {
    return std::make_shared<commands::Services>(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::system_error& e) {
    return std::unexpected(Error(fmt::format("无法创建异步运行时: {}", e.what())));
  }
}

}  // namespace garvik::bin::common
