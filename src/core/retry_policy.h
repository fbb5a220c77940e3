#pragma once
// RetryPolicy: how often one request is tried and how long to wait between tries, shared by every request loop of
// the engine (Street View metadata and tiles, Mapillary's Graph API and thumbnails). It knows nothing of the
// request itself: each attempt decides whether it has an answer, and the policy runs attempts until one has, the
// attempts run out, or a back-off wait is cancelled. Waits go through the policy's clock, so tests run whole retry
// schedules without waiting them out. A policy is a small value; share it or copy it freely.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/sync/cancel_flag.h"
#include "platform/sync/clock.h"

namespace garvik::core {

// base * (attempt + 1) milliseconds plus a random 0..base/2 milliseconds.
std::chrono::milliseconds retry_backoff(std::uint64_t base_ms, std::uint32_t attempt);

class RetryPolicy {
 public:
  // After the last failed attempt: wait once more before giving up, or give up at once.
  enum class LastWait : bool { none, back_off };

  RetryPolicy(std::uint32_t attempts_setting, std::uint64_t backoff_base_ms, LastWait last_wait,
              const platform::sync::Clock& clock = platform::sync::system_clock())
      : attempts_(std::max<std::uint32_t>(attempts_setting, 1)),
        backoff_base_ms_(backoff_base_ms),
        last_wait_(last_wait),
        clock_(&clock) {}

  // At least one, whatever the setting.
  std::uint32_t attempts() const { return attempts_; }

  // Statuses worth another attempt: 408, 429 and every 5xx.
  static bool retried_status(std::uint16_t status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
  }

  // Calls `attempt(index, last)` until it answers a result; none means the attempt failed and another may follow
  // after the back-off. A cancelled back-off answers `cancelled()`, attempts run out answer `exhausted()`.
  template <class Attempt, class Cancelled, class Exhausted>
  auto run(const platform::sync::CancelFlag& cancel, Attempt&& attempt, Cancelled&& cancelled,
           Exhausted&& exhausted) const -> typename decltype(attempt(std::uint32_t{}, bool{}))::value_type {
    for (std::uint32_t index = 0; index < attempts_; ++index) {
      const bool last = index + 1 == attempts_;
      if (auto result = attempt(index, last)) return std::move(*result);
      if (last && last_wait_ == LastWait::none) break;
      if (!clock_->sleep_or_cancel(retry_backoff(backoff_base_ms_, index), cancel)) return cancelled();
    }
    return exhausted();
  }

 private:
  std::uint32_t attempts_;
  std::uint64_t backoff_base_ms_;
  LastWait last_wait_;
  const platform::sync::Clock* clock_;
};

}  // namespace garvik::core
