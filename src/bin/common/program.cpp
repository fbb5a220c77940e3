/*
 * Runs a command body and turns its outcome into an exit status. A returned error and a caught
 * std::exception become the same result value, so both pass through write_failure_report. The
 * signal dispositions are set before the body starts and stay set for the whole process after
 * run_program returns.
 */
#include "bin/common/program.h"

#include <csignal>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace garvik::bin::common {

void write_failure_report(const Error& error, std::ostream& errors, FailureReport report) {
  if (report == FailureReport::one_line) {
    errors << "error: " << error.chain(": ") << "\n" << std::flush;
    return;
  }
  errors << "Error: " << error.message() << "\n";
  const auto causes = error.causes();
  if (!causes.empty()) errors << "\nCaused by:\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    errors << (causes.size() == 1 ? fmt::format("    {}\n", causes[i]) : fmt::format("{:>5}: {}\n", i, causes[i]));
  }
  errors << std::flush;
}

int run_program(int argc, char** argv, const ProgramBody& body, std::ostream& errors, FailureReport report) {
  std::signal(SIGPIPE, SIG_IGN);
  // A write past a file size limit then fails with EFBIG and is told like a full disk, its temporary removed,
  // instead of the program dying silently half way through a record.
  std::signal(SIGXFSZ, SIG_IGN);
  // With argc 0 the start is argv itself, which gives an empty list instead of a range that begins
  // past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::expected<void, Error> result;
  try {
    result = body(args);
  } catch (const std::exception& e) {
    result = std::unexpected(Error(e.what()));
  }
  // Buffered standard output goes out before the report, so on a shared terminal the error text
  // comes last.
  std::cout.flush();
  if (result) return 0;
  write_failure_report(result.error(), errors, report);
  return 1;
}

int run_program(int argc, char** argv, const ProgramBody& body, FailureReport report) {
  return run_program(argc, argv, body, std::cerr, report);
}

std::expected<std::shared_ptr<commands::Services>, Error> make_services() {
  try {
    // hardware_concurrency may answer 0 when the count is unknown, hence the floor of one.
    return std::make_shared<commands::Services>(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::system_error& e) {
    return std::unexpected(Error(fmt::format("无法创建异步运行时: {}", e.what())));
  }
}

}  // namespace garvik::bin::common
