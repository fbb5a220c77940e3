#pragma once
// A lane: one task slot of a running worker. Each pass beats "idle", obeys a pause, leases one task, confirms it,
// runs it beside a keeper that goes on beating "running" (and notices a cancel of that task), and starts over.
// Every wait, and every request to the controller outside a task, ends the moment the stop flag is set.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/sync/cancel_flag.h"
#include "protocol/run_states.h"
#include "protocol/worker_records.h"
#include "service/service_client.h"
#include "worker/metrics.h"
#include "worker/output.h"
#include "worker/proxy_gate.h"

namespace garvik::worker {

struct LaneContext;

// Runs one leased task for real: true when it completed, false when it was cancelled, an error when it could not
// be finalized (the controller hands it out again).
using RealTaskRunner = std::function<std::expected<bool, Error>(const LaneContext& lane, const protocol::WorkerTask& task,
                                                                const platform::sync::CancelFlag& task_cancel)>;

// What every lane of one process shares.
struct WorkerShared {
  explicit WorkerShared(platform::http::Client lan_client) : client(std::move(lan_client)) {}

  platform::http::Client client;
  std::string server;
  protocol::RegisterResponse registration;
  std::uint64_t interval_ms = 1000;
  std::uint32_t max_tasks = 0;
  bool real = false;
  std::string temp_dir;
  std::optional<std::string> proxy_url;
  std::uint32_t lane_count = 1;
  SharedWorkerMetrics metrics;
  std::atomic<std::uint32_t> task_slots{0};
  platform::sync::CancelFlag stop;
  ProxyGate proxy_gate{true};  // closed while the download proxy has no internet
  Output* output = nullptr;
  RealTaskRunner run_real_task;
};

// The controller as this node speaks to it: the shared LAN client, the --server URL and the node token.
service::ControllerClient node_controller(const WorkerShared& shared);

struct LaneContext {
  std::uint32_t lane = 1;
  std::shared_ptr<WorkerShared> shared;
};

// The pacing of a lane, in milliseconds, from the interval and a reply's retryAfterMillis.
struct Pacing {
  static std::chrono::milliseconds retry(std::uint64_t interval_ms);
  static std::chrono::milliseconds pause(std::optional<std::uint64_t> retry_after, std::uint64_t interval_ms);
  static std::chrono::milliseconds idle(std::optional<std::uint64_t> retry_after, std::uint64_t interval_ms);
  static std::chrono::milliseconds keeper_beat(std::optional<std::uint64_t> retry_after, std::uint64_t interval_ms);
  static std::chrono::milliseconds keeper_retry(std::uint64_t interval_ms);
};

// True when `controller` or any of `controllers` is "cancel-current-task" naming exactly this job and task.
bool directive_cancels_task(const protocol::HeartbeatResponse& reply, const protocol::CurrentTask& task);

// One heartbeat; `abort` ends the request early. `idle_reason` tells the controller why an idle lane leases nothing.
std::expected<protocol::HeartbeatResponse, Error> send_heartbeat(const WorkerShared& shared, protocol::LaneState state,
                                                                 const std::optional<protocol::CurrentTask>& current,
                                                                 const platform::sync::CancelFlag& abort,
                                                                 std::optional<std::string> idle_reason = std::nullopt);

// Runs until the stop flag is seen or the task limit is reached (success), or until a mock result cannot be
// delivered (the error).
std::expected<void, Error> run_lane(const LaneContext& lane);

}  // namespace garvik::worker
