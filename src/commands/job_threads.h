#pragma once
// JobThreads: the threads of the download jobs this process started. A job blocks on the network and the disk for
// its whole life, so each runs on a thread of its own and jobs never wait for one another. Finished threads are
// joined when the next job starts. When the owner ends, every job still running is asked to stop through its cancel
// flag and awaited, so no job outlives what it reports into. Thread-safe.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/cancel_flag.h"

namespace garvik::commands {

class JobThreads {
 public:
  JobThreads() = default;
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;
  ~JobThreads();

  // Starts `body` on a new thread; `cancel` is the flag that stops it. Fails when the system has no thread to give.
  std::expected<void, Error> spawn(platform::sync::CancelFlag cancel, std::function<void()> body);

  // Jobs whose threads have not finished yet.
  std::size_t running() const;

 private:
  struct Entry {
    platform::sync::CancelFlag cancel;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  void join_finished();  // caller holds mutex_

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace garvik::commands
