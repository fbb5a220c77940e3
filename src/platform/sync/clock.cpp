/*
 * Offers one clock on real time and one driven by hand behind the same interface. A real sleep
 * waits on a condition variable local to the call and tied to the flag's stop token, so concurrent
 * sleepers share nothing but the flag. The manual clock does not wait out a duration: a sleep
 * moves its time forward under a mutex, and both of its readings come from that one time.
 */
#include "platform/sync/clock.h"

#include <condition_variable>

namespace garvik::platform::sync {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  std::int64_t unix_millis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }

  std::expected<void, Error> sleep_or_cancel(Duration duration, const CancelFlag& cancel) const override {
    if (cancel.is_set()) return std::unexpected(cancelled_error());
    // Fixed once, so a spurious wake-up resumes the same wait instead of starting the duration
    // again.
    const TimePoint deadline = now() + duration;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing ever notifies `wake`: the wait ends at the deadline or when the flag's stop token fires.
    wake.wait_until(lock, cancel.token(), deadline, [] { return false; });
    // The predicate is constantly false, so the wait's result cannot tell a timeout from a cancel.
    // A flag set just as the deadline passes still counts as cancelled.
    if (cancel.is_set()) return std::unexpected(cancelled_error());
    return {};
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::expected<void, Error> sleep_or_cancel(Duration duration, const CancelFlag& cancel) {
  return system_clock().sleep_or_cancel(duration, cancel);
}

void wait_for_cancel(const CancelFlag& cancel) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait(lock, cancel.token(), [] { return false; });
}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::int64_t ManualClock::unix_millis() const {
  std::lock_guard lock(mutex_);
  // The cast truncates: 1.5 ms after a start of 1000 reads 1001.
  return start_millis_ + std::chrono::duration_cast<std::chrono::milliseconds>(now_ - TimePoint{}).count();
}

std::expected<void, Error> ManualClock::sleep_or_cancel(Duration duration, const CancelFlag& cancel) const {
  std::lock_guard lock(mutex_);
  // Recorded before the flag is checked, so a cancelled sleep is listed too although the time
  // stays put.
  sleeps_.push_back(duration);
  if (cancel.is_set()) return std::unexpected(cancelled_error());
  now_ += duration;
  return {};
}

void ManualClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
}

std::vector<Duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace garvik::platform::sync
