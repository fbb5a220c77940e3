#pragma once
// SharedWorkerMetrics: the counters every heartbeat and task result of one worker process carries. The rates are
// recomputed only when a task is counted, over the time since the metrics were created. Thread-safe; the lock is
// held only for an update or a copy.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/sync/clock.h"
#include "protocol/worker_records.h"

namespace garvik::worker {

// A rate as an unsigned count: truncated, negative or NaN gives 0, beyond the range gives the largest value.
std::uint64_t saturate_to_u64(double value);

class SharedWorkerMetrics {
 public:
  explicit SharedWorkerMetrics(const platform::sync::Clock& clock = platform::sync::system_clock());

  void record_task_success(std::uint64_t bytes);
  void record_task_failure();
  protocol::WorkerMetrics snapshot() const;

 private:
  void recompute();  // under the lock

  const platform::sync::Clock& clock_;
  const platform::sync::TimePoint started_;
  std::atomic<std::uint64_t> byte_total_{0};
  mutable std::mutex mutex_;
  protocol::WorkerMetrics counters_;
};

}  // namespace garvik::worker
