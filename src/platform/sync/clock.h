#pragma once
// Clock: the time sources and the cancellable sleep behind every back-off, deadline and recorded time, so tests can
// run retry schedules without waiting them out and see fixed times in what a job writes. system_clock() is the real
// one; ManualClock only records.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/cancel_flag.h"

namespace garvik::platform::sync {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Wall-clock UTC time in milliseconds since the Unix epoch, the unit of every "...Millis" value.
  virtual std::int64_t unix_millis() const = 0;
  // Waits for the duration unless the flag is set first, which fails with "cancelled". A flag that is already set
  // fails at once, whatever the duration.
  virtual std::expected<void, Error> sleep_or_cancel(Duration duration, const CancelFlag& cancel) const = 0;
};

// The steady clock; sleeps wake the moment the flag is set.
const Clock& system_clock();

// sleep_or_cancel on the system clock.
std::expected<void, Error> sleep_or_cancel(Duration duration, const CancelFlag& cancel);

// Blocks until the flag is set.
void wait_for_cancel(const CancelFlag& cancel);

// A clock for tests: now() moves only when a sleep "passes", which it does at once, and the wall clock moves with
// it from the given start. Every requested sleep is recorded. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_millis_at_start = 1'750'000'000'000) : start_millis_(unix_millis_at_start) {}
  TimePoint now() const override;
  std::int64_t unix_millis() const override;
  std::expected<void, Error> sleep_or_cancel(Duration duration, const CancelFlag& cancel) const override;
  void advance(Duration duration);
  std::vector<Duration> sleeps() const;

 private:
  const std::int64_t start_millis_;
  mutable std::mutex mutex_;
  mutable TimePoint now_{};
  mutable std::vector<Duration> sleeps_;
};

}  // namespace garvik::platform::sync
