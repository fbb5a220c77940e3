#pragma once
// BoundedQueue<T>: a multi-producer, multi-consumer FIFO with a fixed capacity. Producers wait for room, consumers
// for items. close() ends it: later pushes hand their item back, and consumers drain what is left and then see the
// end. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/sync/cancel_flag.h"

namespace garvik::platform::sync {

template <class T>
class BoundedQueue {
 public:
  struct Sent {};
  struct Closed {
    T item;  // the item that was not accepted
  };
  struct Cancelled {};
  using PushResult = std::variant<Sent, Closed, Cancelled>;

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, then appends. When the flag is set before the item is accepted, the item is dropped and the
  // result is Cancelled; a closed queue gives the item back at once.
  PushResult push(T item, const CancelFlag& cancel) {
    std::unique_lock lock(mutex_);
    const bool ready = room_.wait(lock, cancel.token(), [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return Closed{std::move(item)};
    if (!ready) return Cancelled{};
    items_.push_back(std::move(item));
    lock.unlock();
    arrived_.notify_one();
    return Sent{};
  }

  // Waits for the next item; none once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }

  // As pop(), but also gives up with none when the flag is set while waiting.
  std::optional<T> pop(const CancelFlag& cancel) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, cancel.token(), [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    room_.notify_all();
    arrived_.notify_all();
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    room_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any room_;
  std::condition_variable_any arrived_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace garvik::platform::sync
