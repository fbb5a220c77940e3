#pragma once
// ChildProcess: starts a program with posix_spawn and owns its standard-stream pipes. The program is found on PATH
// when its name has no '/'. The child inherits this process's environment plus the additions, and its working
// folder unless one is given. Each stream is null, inherited, a pipe whose parent end this object owns, or (output
// streams) the command's output file.
//
// With kill_on_drop, destroying the handle before the child has been waited for kills it (SIGKILL) and reaps it,
// so a child never outlives the task that started it. Without it, dropping the handle leaves the child running.
// Not thread-safe, except that the pipe descriptors may be read by other threads while the owner waits.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/process/child.h"

namespace garvik::platform::process {

enum class Stdio { null, inherit, pipe, file };

// A start that failed, with the system's error number beside its text, so a caller can tell a missing program
// (ENOENT) from one that is there but cannot run.
struct StartFailure {
  int code = 0;
  Error error;
};

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the inherited environment
  std::vector<std::string> env_removed;                  // inherited variables the child does not get
  std::optional<std::filesystem::path> working_dir;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // Where the streams of mode `file` go: created (0600) or emptied at the start, shared by both streams, written
  // in append mode so that their lines never overwrite each other. A file that cannot be opened fails the start.
  std::optional<std::filesystem::path> output_file;
  bool kill_on_drop = false;
  // Starts the child as the leader of a new session, so a Ctrl-C in this program's terminal does not reach a
  // child meant to outlive it.
  bool new_session = false;
};

class ChildProcess {
 public:
  // The error is the system's text of the failed start (for example "No such file or directory (os error 2)").
  static std::expected<ChildProcess, Error> spawn(const Command& command);
  // The same start, keeping the error number.
  static std::expected<ChildProcess, StartFailure> start(const Command& command);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return child_.pid(); }
  // Parent ends of the piped streams; -1 when not piped or already closed.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

  // Writes all bytes to the child's standard input. A child that has closed its input gives the broken-pipe error
  // instead of a signal.
  std::expected<void, Error> write_stdin(std::string_view bytes);
  void close_stdin();

  std::expected<void, Error> kill();
  // The raw wait status.
  std::expected<int, Error> wait();

  // Hands the process over to a plain handle, closing the pipe ends; the child keeps running, whatever
  // kill_on_drop said.
  Child release() &&;

 private:
  explicit ChildProcess(pid_t pid) : child_(pid) {}
  void close_all();

  Child child_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool kill_on_drop_ = false;
  bool reaped_ = false;
  bool moved_from_ = false;
};

// True for a child that exited with status 0.
bool exited_successfully(int wait_status);

}  // namespace garvik::platform::process
