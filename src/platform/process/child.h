#pragma once
// Child: the handle of one child process this program started, by process id. The handle collects the child's
// exit status (so it never lingers as a zombie once seen to end), kills it and waits for it. Dropping the handle
// leaves the process running: children such as the controller service are meant to outlive the request, and the
// program, that started them. Not thread-safe; the owner serialises calls.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "platform/error/error.h"

namespace garvik::platform::process {

class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }

  // True once the child has ended (its status is collected now, or was before); false while it runs. Never blocks.
  std::expected<bool, Error> try_wait();
  // SIGKILL, unless the exit status has already been collected (the id may then belong to another process).
  std::expected<void, Error> kill();
  // Blocks until the child has ended; returns the raw wait status.
  std::expected<int, Error> wait();

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// How a raw wait status reads in messages: "exit status: 3", "signal: 9", "signal: 6 (core dumped)".
std::string describe_wait_status(int status);

}  // namespace garvik::platform::process
