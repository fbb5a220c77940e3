/*
 * Starts a program in one pass: pipes are made, the child's descriptor changes are queued as spawn
 * actions, signal attributes are set, and the argument and environment arrays are built just
 * before the spawn. The actions run in the child in the order they were added, so that order
 * matters. On success the parent's pipe ends move into the ChildProcess and the child's ends are
 * closed here. From then on the object owns those descriptors, and its flags decide whether its
 * destructor kills the child.
 */
#include "platform/process/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

extern char** environ;

namespace garvik::platform::process {

namespace {

// Takes the number as an argument because posix_spawnp returns its error instead of setting errno.
std::string os_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Resetting the descriptor to -1 makes a second call harmless, so a number the system has since
// reused is not closed by mistake.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

// Inherited names keep their order and new ones follow. Removal comes last and so wins over an
// addition: with A=1 and B=2 inherited, env setting B=3 and C=4, and A removed, the result is B=3,
// C=4.
std::vector<std::string> merged_environment(const Command& command) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(text.substr(0, eq));
    // When a name occurs twice in the inherited environment, the first entry is kept.
    if (values.emplace(name, std::string(text.substr(eq + 1))).second) order.push_back(name);
  }
  for (const auto& [name, value] : command.env) {
    if (!values.contains(name)) order.push_back(name);
    values[name] = value;
  }
  for (const auto& name : command.env_removed) values.erase(name);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) {
    // Removed names are still in order but no longer in values, so they are skipped here.
    if (auto found = values.find(name); found != values.end()) out.push_back(name + "=" + found->second);
  }
  return out;
}

}  // namespace

std::expected<ChildProcess, Error> ChildProcess::spawn(const Command& command) {
  auto child = start(command);
  if (!child) return std::unexpected(std::move(child.error().error));
  return std::move(*child);
}

std::expected<ChildProcess, StartFailure> ChildProcess::start(const Command& command) {
  auto failure = [](int code) { return std::unexpected(StartFailure{code, Error(os_text(code))}); };
  Pipe in, out, err;
  auto make_pipe = [](Stdio mode, Pipe& pipe) -> int {
    if (mode != Stdio::pipe) return 0;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    pipe.read = fds[0];
    pipe.write = fds[1];
    return 0;
  };
  // If a later pipe fails, the destructors of the earlier ones close their descriptors.
  for (auto [mode, pipe] : {std::pair{command.stdin_mode, &in}, {command.stdout_mode, &out}, {command.stderr_mode, &err}}) {
    if (int code = make_pipe(mode, *pipe); code != 0) return failure(code);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto wire = [&](Stdio mode, int child_end, int target) {
    // The pipe ends are close-on-exec; the copy dup2 makes on the target number is not, so it
    // survives into the program. Mode inherit queues no action and leaves the stream as it is.
    if (mode == Stdio::pipe) posix_spawn_file_actions_adddup2(&actions, child_end, target);
    if (mode == Stdio::null) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  };
  wire(command.stdin_mode, in.read, 0);
  wire(command.stdout_mode, out.write, 1);
  wire(command.stderr_mode, err.write, 2);
  const bool to_file = command.stdout_mode == Stdio::file || command.stderr_mode == Stdio::file;
  if (command.stdin_mode == Stdio::file || (to_file && !command.output_file)) {
    posix_spawn_file_actions_destroy(&actions);
    return failure(EINVAL);
  }
  if (to_file) {
    // The file is opened once, on 1 if standard output uses it and otherwise on 2. When both
    // streams use it, 2 becomes a duplicate of 1, so the file is not truncated a second time.
    const int first = command.stdout_mode == Stdio::file ? 1 : 2;
    posix_spawn_file_actions_addopen(&actions, first, command.output_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (first == 1 && command.stderr_mode == Stdio::file) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Queued after the output file is opened, so a relative output_file is resolved against this
  // program's folder and not against working_dir.
  if (command.working_dir) posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());
  // Only the three standard streams cross over. Sockets opened by libraries without close-on-exec (an accepted
  // connection, a pooled client connection) would otherwise live on in a child that outlives this program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with default signal dispositions and nothing blocked, whatever this program ignores (SIGPIPE,
  // SIGXFSZ; SIGINT and SIGQUIT while it waits for a child that owns the terminal) or holds back for its own Ctrl-C
  // watch.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.new_session) flags |= POSIX_SPAWN_SETSID;
  // The default set and the empty mask take effect only through their flags.
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of argv_text, which must stay unchanged until the spawn
  // call returns. The same holds for envp and env_text.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = merged_environment(command);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int code = command.program.empty()
                 ? ENOENT
                 : ::posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (code != 0) return failure(code);

  ChildProcess child(pid);
  child.kill_on_drop_ = command.kill_on_drop;
  // Each swap leaves -1 in the Pipe, so its destructor closes only the child's end. If this
  // program kept the write end of the child's output open, a reader would never see end of file.
  std::swap(child.stdin_fd_, in.write);
  std::swap(child.stdout_fd_, out.read);
  std::swap(child.stderr_fd_, err.read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : child_(other.child_),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      kill_on_drop_(other.kill_on_drop_),
      reaped_(other.reaped_) {
  // Keeps the source's destructor from killing the child that the new object now owns.
  other.moved_from_ = true;
}

ChildProcess::~ChildProcess() {
  if (moved_from_) return;
  close_all();
  // A child already collected by wait is skipped; otherwise the wait after the kill keeps it from
  // remaining as a zombie.
  if (kill_on_drop_ && !reaped_) {
    (void)child_.kill();
    (void)child_.wait();
  }
}

void ChildProcess::close_all() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

std::expected<void, Error> ChildProcess::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) return std::unexpected(Error(os_text(EBADF)));
  // A closed reader must surface as EPIPE, not end this program: hold SIGPIPE back on this thread and swallow the
  // one the write raised.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  int failure = 0;
  while (!bytes.empty()) {
    ssize_t written = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    // A pipe may accept only part of the bytes, so the loop goes on with the rest and blocks while
    // the pipe is full.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // The pending SIGPIPE has to be taken before the old mask returns, or it would be delivered at
  // that moment. The zero timeout keeps this from blocking when none is pending.
  if (failure == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failure != 0) return std::unexpected(Error(os_text(failure)));
  return {};
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

Child ChildProcess::release() && {
  close_all();
  // Turns the destructor into a no-op, which is what overrides kill_on_drop.
  moved_from_ = true;
  return child_;
}

std::expected<void, Error> ChildProcess::kill() { return child_.kill(); }

std::expected<int, Error> ChildProcess::wait() {
  auto status = child_.wait();
  // Set only on success, so after a failed wait the destructor still tries to kill and reap.
  if (status) reaped_ = true;
  return status;
}

// The first test matters because the exit code is meaningful only for a child that exited by
// itself, not for one ended by a signal.
bool exited_successfully(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

}  // namespace garvik::platform::process
