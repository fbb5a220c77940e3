#pragma once
// Semaphore: a counting limit. A permit is a move-only token that gives itself back when dropped, so a holder
// cannot leak it on an early return. Permits keep the semaphore's state alive, so dropping the Semaphore while
// permits are out is safe. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>

#include "platform/sync/cancel_flag.h"

namespace garvik::platform::sync {

class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    // Gives the permit back now rather than at destruction.
    void release();
    bool held() const { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  enum class AcquireError { closed, cancelled };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a free permit. Fails when the semaphore is closed (before or during the wait) or when the flag is
  // set during the wait; a free permit is taken even if the flag is already set.
  std::expected<Permit, AcquireError> acquire(const CancelFlag& cancel);
  std::expected<Permit, AcquireError> acquire();
  // Every waiting and later acquire fails with `closed`; permits already out stay valid.
  void close();

  std::size_t permits() const { return permits_; }  // the number it was made with
  std::size_t available() const;

 private:
  std::size_t permits_;
  std::shared_ptr<State> state_;
};

}  // namespace garvik::platform::sync
