#pragma once
// InterruptWatcher: turns Ctrl-C (SIGINT) into a call on an ordinary thread while it lives, so long work can wind
// down instead of dying. Before it starts and after it is gone, SIGINT has the system's default effect. The
// signal handler only writes a byte to a pipe; the callback runs on the watcher's own thread, at most once per
// signal. One watcher per process at a time.

#include <functional>
#include <memory>

namespace garvik::platform::process {

class InterruptWatcher {
 public:
  // Installs the handler; none is returned when the signal cannot be watched (the caller then goes on without).
  static std::unique_ptr<InterruptWatcher> start(std::function<void()> on_interrupt);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  struct State;

 private:
  explicit InterruptWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace garvik::platform::process
