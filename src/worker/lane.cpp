/*
 * Runs one lane as a loop of passes: an idle heartbeat, a lease, a confirming heartbeat, then the
 * task itself while a Keeper thread goes on sending heartbeats for it. The lanes share
 * WorkerShared, where the stop flag ends waits and requests, the proxy gate holds back leases and
 * task_slots counts tasks towards the limit. Failed heartbeats and leases are retried within the
 * lane; an undelivered mock result ends it with an error. A slot is taken before the lease and
 * must be given back on each path that does not finish a task.
 */
#include "worker/lane.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "platform/sync/clock.h"
#include "worker/real_task.h"

namespace garvik::worker {

namespace {

using std::chrono::milliseconds;
using platform::sync::CancelFlag;

milliseconds clamp_ms(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return milliseconds(std::clamp(value, low, high));
}

void sleep_unless_stopped(milliseconds wait, const CancelFlag& stop) {
  (void)platform::sync::sleep_or_cancel(wait, stop);
}

// Beats "running" for one task until the lane aborts it, the stop flag is set (which cancels the task) or the
// controller cancels the task.
class Keeper {
 public:
  // Setting abort_ ends this keeper without setting the stop flag it is linked to. The thread uses
  // abort_ at once, so that member has to stay declared before thread_.
  Keeper(const WorkerShared& shared, protocol::CurrentTask task, CancelFlag task_cancel)
      : abort_(shared.stop.linked()),
        thread_([this, &shared, task = std::move(task), task_cancel] { run(shared, task, task_cancel); }) {}
  ~Keeper() {
    abort_.set();
    thread_.join();
  }
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

 private:
  void run(const WorkerShared& shared, const protocol::CurrentTask& task, const CancelFlag& task_cancel) {
    milliseconds wait{0};
    for (;;) {
      (void)platform::sync::sleep_or_cancel(wait, abort_);
      // Asked before abort_, which a stop sets too: the other order would return without
      // cancelling the task.
      if (shared.stop.is_set()) {
        task_cancel.set();
        return;
      }
      if (abort_.is_set()) return;
      auto reply = send_heartbeat(shared, protocol::LaneState::running, task, abort_);
      // When the lane is done, the reply no longer matters and a broken-off request is not
      // reported. A stop goes on instead, so that the top of the loop cancels the task.
      if (abort_.is_set() && !shared.stop.is_set()) return;
      if (!reply) {
        shared.output->err(fmt::format("worker heartbeat retry: {}", reply.error().message()));
        wait = Pacing::keeper_retry(shared.interval_ms);
        continue;
      }
      if (directive_cancels_task(*reply, task)) {
        task_cancel.set();
        return;
      }
      wait = Pacing::keeper_beat(reply->controller.retry_after_millis, shared.interval_ms);
    }
  }

  CancelFlag abort_;  // set by the lane, or by the stop flag it is linked to
  std::thread thread_;
};

// Reserves one task of the limit. A failed exchange reloads taken, so the limit is checked again:
// with a limit of 3 and two lanes both seeing 2, one gets the slot and the other reads 3 and is
// refused.
bool take_slot(WorkerShared& shared) {
  if (shared.max_tasks == 0) return true;
  std::uint32_t taken = shared.task_slots.load();
  do {
    if (taken >= shared.max_tasks) return false;
  } while (!shared.task_slots.compare_exchange_weak(taken, taken + 1));
  return true;
}

void give_back_slot(WorkerShared& shared) {
  // Without a limit take_slot counts nothing, and subtracting here would wrap the counter below
  // zero.
  if (shared.max_tasks > 0) shared.task_slots.fetch_sub(1);
}

std::expected<void, Error> submit_mock_result(const WorkerShared& shared, const protocol::WorkerTask& task) {
  protocol::TaskResult result;
  result.metrics = shared.metrics.snapshot();
  return node_controller(shared).submit_result(fill_result_endpoint(shared.registration.endpoints.result, task.task_id),
                                               result, "failed to submit mock task result");
}

enum class PassEnd { next, lane_done };

std::expected<PassEnd, Error> lane_pass(const LaneContext& lane) {
  WorkerShared& shared = *lane.shared;
  Output& output = *shared.output;
  const CancelFlag& stop = shared.stop;
  if (stop.is_set()) return PassEnd::lane_done;

  // The stop flag ends a request under way: a controller that answers slowly, or not at all, must not keep a
  // stopping worker waiting for its time-outs. A lease lost that way expires on the controller and goes to another.
  auto idle = send_heartbeat(shared, protocol::LaneState::idle, std::nullopt, stop, shared.proxy_gate.closed_reason());
  // Looked at before the error, since a stop makes the request fail and that is no reason for a
  // retry message.
  if (stop.is_set()) return PassEnd::lane_done;
  if (!idle) {
    output.err(fmt::format("worker lane {} heartbeat retry: {}", lane.lane, idle.error().message()));
    sleep_unless_stopped(Pacing::retry(shared.interval_ms), stop);
    return PassEnd::next;
  }
  const std::string& action = idle->controller.action;
  // A lane here is between tasks, so both actions mean the same: take no lease for now.
  if (action == "pause-worker" || action == "finish-current-then-pause") {
    sleep_unless_stopped(Pacing::pause(idle->controller.retry_after_millis, shared.interval_ms), stop);
    return PassEnd::next;
  }
  // The heartbeat above has already given the reason; the worker stays connected but leases
  // nothing while the gate is closed.
  if (!shared.proxy_gate.is_open()) {
    sleep_unless_stopped(Pacing::retry(shared.interval_ms), stop);
    return PassEnd::next;
  }
  // Taken before the lease, so lanes asking at once cannot lease more tasks than the limit allows.
  if (!take_slot(shared)) return PassEnd::lane_done;

  auto lease = node_controller(shared).lease(shared.registration.endpoints.lease, stop, "failed to pull worker task lease");
  if (!lease && stop.is_set()) {
    give_back_slot(shared);
    return PassEnd::lane_done;
  }
  if (!lease) {
    give_back_slot(shared);
    output.err(fmt::format("worker lane {} lease retry: {}", lane.lane, lease.error().message()));
    sleep_unless_stopped(Pacing::retry(shared.interval_ms), stop);
    return PassEnd::next;
  }
  if (!lease->task) {
    give_back_slot(shared);
    sleep_unless_stopped(Pacing::idle(lease->retry_after_millis, shared.interval_ms), stop);
    return PassEnd::next;
  }
  const protocol::WorkerTask& task = *lease->task;
  const protocol::CurrentTask current{task.job_id, task.task_id, task.payload.panoid};

  // Work starts only after the controller has answered a heartbeat naming this task; the reply may
  // already cancel it.
  auto confirmed = send_heartbeat(shared, protocol::LaneState::running, current, stop);
  if (!confirmed && stop.is_set()) {
    give_back_slot(shared);
    return PassEnd::lane_done;
  }
  if (!confirmed) {
    give_back_slot(shared);
    output.err(fmt::format("worker lane {} could not confirm task {}: {}", lane.lane, task.task_id,
                           confirmed.error().message()));
    sleep_unless_stopped(Pacing::retry(shared.interval_ms), stop);
    return PassEnd::next;
  }
  if (directive_cancels_task(*confirmed, current)) {
    give_back_slot(shared);
    return PassEnd::next;
  }

  const CancelFlag task_cancel;
  bool finished = false;
  {
    // The keeper covers the delivery of a mock result as well, and the block ends it before the
    // lane's next idle heartbeat.
    Keeper keeper(shared, current, task_cancel);
    if (shared.real) {
      auto ran = shared.run_real_task ? shared.run_real_task(lane, task, task_cancel)
                                      : std::expected<bool, Error>(std::unexpected(
                                            Error("real download tasks are not available in this build")));
      if (ran) {
        finished = *ran;
      } else {
        shared.metrics.record_task_failure();
        output.err(fmt::format("real task {} could not be finalized; it will be retried: {}", task.task_id,
                               ran.error().message()));
      }
    } else {
      shared.metrics.record_task_success(0);
      if (auto delivered = submit_mock_result(shared, task); !delivered) {
        // This return skips the give-back after the block.
        give_back_slot(shared);
        return std::unexpected(std::move(delivered.error()));
      }
      finished = true;
    }
  }
  if (finished) {
    output.out(fmt::format("completed {} lane={} task={} type={} panoid={}", shared.real ? "real" : "mock", lane.lane,
                           task.task_id, task.type, task.payload.panoid));
  } else {
    give_back_slot(shared);
  }
  return PassEnd::next;
}

}  // namespace

// An interval of 0 still waits 250 ms, so a controller that fails is not asked in a tight loop.
milliseconds Pacing::retry(std::uint64_t interval_ms) { return clamp_ms(interval_ms, 250, 5000); }

// With an interval of 1000, no wish from the controller gives 1000 ms, 20 gives 100 and 60000
// gives 5000, so a paused lane asks again after at most 5 s of waiting.
milliseconds Pacing::pause(std::optional<std::uint64_t> retry_after, std::uint64_t interval_ms) {
  return clamp_ms(retry_after.value_or(interval_ms), 100, 5000);
}

milliseconds Pacing::idle(std::optional<std::uint64_t> retry_after, std::uint64_t interval_ms) {
  // No upper bound: the controller may ask for a long quiet spell; the stop flag still ends it at once.
  const std::uint64_t wait = std::max<std::uint64_t>(retry_after.value_or(interval_ms), 100);
  // The cap of 2^40 ms, some 34 years, keeps the value within the signed count of milliseconds:
  // the largest 64-bit number would otherwise turn into -1 ms.
  return milliseconds(std::min<std::uint64_t>(wait, std::uint64_t{1} << 40));
}

milliseconds Pacing::keeper_beat(std::optional<std::uint64_t> retry_after, std::uint64_t interval_ms) {
  return clamp_ms(retry_after.value_or(interval_ms), 100, 5000);
}

milliseconds Pacing::keeper_retry(std::uint64_t interval_ms) { return clamp_ms(interval_ms, 250, 5000); }

// Requests after registration carry the node token and no pairing code.
service::ControllerClient node_controller(const WorkerShared& shared) {
  return service::ControllerClient(shared.client, shared.server,
                                   {.pairing_code = std::nullopt, .node_token = shared.registration.node_token});
}

// Both the single directive and the list count. Job and task must both match, so a cancel meant
// for an earlier task leaves this one running.
bool directive_cancels_task(const protocol::HeartbeatResponse& reply, const protocol::CurrentTask& task) {
  auto cancels = [&](const protocol::ControllerDirective& d) {
    return d.action == "cancel-current-task" && d.job_id == task.job_id && d.task_id == task.task_id;
  };
  return cancels(reply.controller) || std::ranges::any_of(reply.controllers, cancels);
}

std::expected<protocol::HeartbeatResponse, Error> send_heartbeat(const WorkerShared& shared, protocol::LaneState state,
                                                                 const std::optional<protocol::CurrentTask>& current,
                                                                 const CancelFlag& abort,
                                                                 std::optional<std::string> idle_reason) {
  protocol::HeartbeatRequest request;
  request.state = std::string(platform::json::enum_name(state));
  request.current = current;
  request.idle_reason = std::move(idle_reason);
  request.metrics = shared.metrics.snapshot();
  return node_controller(shared).heartbeat(shared.registration.endpoints.heartbeat, request, abort,
                                          "failed to send worker heartbeat");
}

std::expected<void, Error> run_lane(const LaneContext& lane) {
  for (;;) {
    auto pass = lane_pass(lane);
    if (!pass) return std::unexpected(std::move(pass.error()));
    if (*pass == PassEnd::lane_done) return {};
  }
}

}  // namespace garvik::worker
