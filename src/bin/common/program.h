#pragma once
// The setup every program of this system shares, so each main is a few lines: the signal dispositions, the
// Services its commands run on, and how a failure ends the program. A program's own command line is read inside
// its body, with the declarative parser of platform/cli.
//
//   int main(int argc, char** argv) {
//     return garvik::bin::common::run_program(argc, argv, [](std::span<const std::string> args) { ... });
//   }

#include <expected>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "commands/services.h"
#include "platform/error/error.h"

namespace garvik::bin::common {

using ProgramBody = std::function<std::expected<void, Error>(std::span<const std::string> args)>;

// How a failure is written on standard error.
enum class FailureReport {
  one_line,   // "error: {message}: {cause}: ..."
  caused_by,  // "Error: {message}", then "Caused by:" and one line per cause, nearest first
};

// Ignores SIGPIPE (a peer that hangs up mid-reply ends that reply, not the program) and SIGXFSZ (a write past a
// file size limit fails with "File too large" instead of ending the program), runs `body` with the
// arguments after the program name and answers the exit status: 0, or 1 after the failure report on `errors`.
// An exception escaping the body is reported the same way.
int run_program(int argc, char** argv, const ProgramBody& body, std::ostream& errors,
                FailureReport report = FailureReport::one_line);
int run_program(int argc, char** argv, const ProgramBody& body, FailureReport report = FailureReport::one_line);

// The caused_by form: with one cause its line is indented by four blanks; with several, each starts with its
// number (0 for the nearest) right-aligned in five columns and ": ".
void write_failure_report(const Error& error, std::ostream& errors, FailureReport report);

// The Services of a program: a blocking pool of one thread per processor and the process's environment. Fails
// with "无法创建异步运行时: {system text}" when the system has no threads to give.
std::expected<std::shared_ptr<commands::Services>, Error> make_services();

}  // namespace garvik::bin::common
