#pragma once
// ProxyGate: whether the lanes may lease, as the proxy probe last found the download proxy, and while they may not,
// why. Lanes read it before every lease and send the reason with their idle heartbeats, so a worker that takes no
// task says so to whoever watches the controller, not only to its own standard error. Thread-safe.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace garvik::worker {

class ProxyGate {
 public:
  explicit ProxyGate(bool open) : open_(open) {}

  bool is_open() const { return open_.load(); }

  // The reason while the gate is closed; none while it is open.
  std::optional<std::string> closed_reason() const {
    std::lock_guard lock(mutex_);
    if (open_.load()) return std::nullopt;
    return reason_;
  }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    reason_.clear();
  }

  void close(std::string reason) {
    std::lock_guard lock(mutex_);
    open_ = false;
    reason_ = std::move(reason);
  }

 private:
  std::atomic<bool> open_;
  mutable std::mutex mutex_;
  std::string reason_;
};

}  // namespace garvik::worker
