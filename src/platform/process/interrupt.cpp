/*
 * Carries SIGINT from a signal handler to an ordinary thread through a pipe. The handler finds the
 * write end in a process-wide atomic, and the watcher's thread polls the read end beside a second
 * pipe that tells it to stop. The destructor puts the old signal action back, wakes the thread and
 * joins it before closing the descriptors.
 */
#include "platform/process/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace garvik::platform::process {

namespace {

std::atomic<int> signal_pipe_write{-1};

// May interrupt code at nearly any point, so it uses only the atomic and write, and restores errno
// for the code it interrupted.
void on_signal(int) {
  const int saved = errno;
  const int fd = signal_pipe_write.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

struct InterruptWatcher::State {
  int read_fd = -1;
  int write_fd = -1;
  int stop_fd = -1;  // written by the destructor to end the thread
  int stop_read_fd = -1;
  struct sigaction previous {};
  std::thread thread;
};

std::unique_ptr<InterruptWatcher> InterruptWatcher::start(std::function<void()> on_interrupt) {
  auto state = std::make_unique<State>();
  int fds[2];
  int stop[2];
  // Non-blocking, so a full pipe cannot stall the handler and the thread's read loop ends once the
  // pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  state->read_fd = fds[0];
  state->write_fd = fds[1];
  state->stop_read_fd = stop[0];
  state->stop_fd = stop[1];
  // Stored before the handler is installed, so the first signal already finds the pipe.
  signal_pipe_write.store(state->write_fd);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &state->previous) != 0) {
    signal_pipe_write.store(-1);
    for (int fd : {fds[0], fds[1], stop[0], stop[1]}) ::close(fd);
    return nullptr;
  }
  state->thread = std::thread([read_fd = state->read_fd, stop_fd = state->stop_read_fd, on_interrupt] {
    for (;;) {
      pollfd fds[2] = {{read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      // One read takes up to 16 bytes, so three signals waiting together can lead to a single
      // callback.
      char bytes[16];
      while (::read(read_fd, bytes, sizeof bytes) > 0) on_interrupt();
    }
  });
  return std::unique_ptr<InterruptWatcher>(new InterruptWatcher(std::move(state)));
}

InterruptWatcher::InterruptWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

InterruptWatcher::~InterruptWatcher() {
  ::sigaction(SIGINT, &state_->previous, nullptr);
  signal_pipe_write.store(-1);
  const char byte = 0;
  [[maybe_unused]] auto written = ::write(state_->stop_fd, &byte, 1);
  // Waits for a running callback to return; the thread uses the read ends until then.
  state_->thread.join();
  for (int fd : {state_->read_fd, state_->write_fd, state_->stop_fd, state_->stop_read_fd}) ::close(fd);
}

}  // namespace garvik::platform::process
