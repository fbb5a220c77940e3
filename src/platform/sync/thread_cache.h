#pragma once
// ThreadCache: runs every task at once on a thread of its own, as a new std::thread would, but hands it a thread
// kept from an earlier task when one is idle. Creating a thread maps, touches and unmaps an 8 MiB stack and makes
// every other processor flush its TLB, which for short-lived helpers (a panorama's tile fetchers) costs more than
// their work. A thread idle for `idle_timeout` ends, so an idle process keeps none.
//
// Tasks must not throw (an escaping exception ends the process, as on a plain thread). Callers wait for their own
// tasks. The cache must outlive every task given to it; a process-wide one is simply never destroyed.
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace garvik::platform::sync {

class ThreadCache {
 public:
  // `name`, when given, names each of the cache's threads once, as top -H and perf show them (name_this_thread).
  explicit ThreadCache(std::chrono::milliseconds idle_timeout, std::string name = {})
      : idle_timeout_(idle_timeout), name_(std::move(name)) {}
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  void run(std::function<void()> task);

  // Threads alive now, busy or idle, and those of them idle.
  std::size_t threads() const;
  std::size_t idle_threads() const;

 private:
  void serve();

  const std::chrono::milliseconds idle_timeout_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;  // threads waiting for a task, or about to take their first; at least tasks_.size()
  std::size_t threads_ = 0;
};

}  // namespace garvik::platform::sync
