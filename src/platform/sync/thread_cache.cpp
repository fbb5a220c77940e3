#include "platform/sync/thread_cache.h"

#include <thread>

#include "platform/sync/thread_name.h"

namespace garvik::platform::sync {

void ThreadCache::run(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  // Every queued task has an idle thread of its own to take it, so none waits behind another. The new thread is
  // made under the lock so that no other caller can count it as idle for a task of its own first; if making it
  // fails, nothing has changed.
  if (idle_ <= tasks_.size()) {
    std::thread([this] { serve(); }).detach();
    ++idle_;
    ++threads_;
  }
  tasks_.push_back(std::move(task));
  lock.unlock();
  ready_.notify_one();
}

std::size_t ThreadCache::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t ThreadCache::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_ - tasks_.size();
}

void ThreadCache::serve() {
  if (!name_.empty()) name_this_thread(name_);
  std::unique_lock lock(mutex_);
  while (true) {
    if (!ready_.wait_for(lock, idle_timeout_, [&] { return !tasks_.empty(); })) {
      --idle_;
      --threads_;
      return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    --idle_;
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds goes before the thread counts as idle again
    lock.lock();
    ++idle_;
  }
}

}  // namespace garvik::platform::sync
