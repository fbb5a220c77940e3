/*
 * Keeps the count of free permits in a block shared by the semaphore and the permits that are out.
 * Acquiring waits for a free permit or a close, then takes one off the count; releasing adds it
 * back and wakes one waiter.
 */
#include "platform/sync/semaphore.h"

namespace garvik::platform::sync {

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable_any freed;
  std::size_t available = 0;
  bool closed = false;
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back first; overwriting the pointer alone would lose it from the
    // count for good.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  // A default-made, moved-from or released permit has no state, so releasing twice counts once.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->available;
  }
  // Notify before letting go of the state, since this may be the last reference to it.
  state_->freed.notify_one();
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : permits_(permits), state_(std::make_shared<State>()) {
  state_->available = permits;
}

std::expected<Semaphore::Permit, Semaphore::AcquireError> Semaphore::acquire(const CancelFlag& cancel) {
  std::unique_lock lock(state_->mutex);
  const bool ready = state_->freed.wait(lock, cancel.token(), [&] { return state_->closed || state_->available > 0; });
  // Checked first, so a close wins over both a cancel and a free permit.
  if (state_->closed) return std::unexpected(AcquireError::closed);
  if (!ready) return std::unexpected(AcquireError::cancelled);
  --state_->available;
  return Permit(state_);
}

std::expected<Semaphore::Permit, Semaphore::AcquireError> Semaphore::acquire() {
  std::unique_lock lock(state_->mutex);
  state_->freed.wait(lock, [&] { return state_->closed || state_->available > 0; });
  if (state_->closed) return std::unexpected(AcquireError::closed);
  --state_->available;
  return Permit(state_);
}

void Semaphore::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->freed.notify_all();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace garvik::platform::sync
