/*
 * Collects a child's end through waitpid and keeps the raw status in status_. Once it is stored,
 * try_wait, kill and wait answer from it without a system call, since the system may give a
 * collected child's id to a new process. A failed waitpid stores nothing, so a later call asks
 * again.
 */
#include "platform/process/child.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace garvik::platform::process {

namespace {

Error system_error(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

std::expected<bool, Error> Child::try_wait() {
  if (status_) return true;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(system_error("waitpid"));
  if (got == 0) return false;
  status_ = status;
  return true;
}

std::expected<void, Error> Child::kill() {
  if (status_) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(system_error("kill"));
  return {};
}

std::expected<int, Error> Child::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(system_error("waitpid"));
  status_ = status;
  return status;
}

std::string describe_wait_status(int status) {
  // A child that ended with exit(3) has the raw status 768 on Linux, from which WEXITSTATUS takes
  // the 3.
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return fmt::format("signal: {}{}", WTERMSIG(status), WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return fmt::format("wait status: {}", status);
}

}  // namespace garvik::platform::process
