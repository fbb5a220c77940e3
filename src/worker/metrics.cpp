/*
 * Turns counted tasks into the totals and rates that snapshot copies out. Both recorders change a
 * counter and recompute under one mutex, so a copy never pairs a new success count with an old
 * image rate.
 */
#include "worker/metrics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace garvik::worker {

std::uint64_t saturate_to_u64(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // The literal rounds to 2^64 as a double, so whatever reaches the cast fits; casting a larger
  // value would be undefined.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

SharedWorkerMetrics::SharedWorkerMetrics(const platform::sync::Clock& clock) : clock_(clock), started_(clock.now()) {}

void SharedWorkerMetrics::record_task_success(std::uint64_t bytes) {
  byte_total_.fetch_add(bytes);
  std::lock_guard lock(mutex_);
  ++counters_.success;
  recompute();
}

void SharedWorkerMetrics::record_task_failure() {
  std::lock_guard lock(mutex_);
  ++counters_.failed;
  recompute();
}

protocol::WorkerMetrics SharedWorkerMetrics::snapshot() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

void SharedWorkerMetrics::recompute() {
  const std::chrono::duration<double> elapsed = clock_.now() - started_;
  // The 1 ms floor avoids dividing by zero: 500 bytes at zero elapsed give 500000 per second.
  const double seconds = std::max(elapsed.count(), 0.001);
  counters_.bytes_per_second = saturate_to_u64(static_cast<double>(byte_total_.load()) / seconds);
  counters_.images_per_minute = static_cast<double>(counters_.success) * 60.0 / seconds;
}

}  // namespace garvik::worker
