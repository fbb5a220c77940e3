/*
 * Ends, collects and forgets the child processes recorded in a NodeRuntimeState: reaping polls and
 * drops what has already ended, while both stop functions go through stop_child.
 */
#include "service/node_runtime.h"

#include <algorithm>

namespace garvik::service {

namespace {

// Polls one child; true only when it has certainly ended (a failed poll keeps the record).
bool has_ended(platform::process::Child& child) {
  auto ended = child.try_wait();
  return ended && *ended;
}

// The wait after the kill collects the exit status, so no zombie stays behind. Both results are
// dropped, so a child that has already ended does not hold up its caller.
void stop_child(platform::process::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

}  // namespace

void reap_node_processes(NodeRuntimeState& state) {
  if (state.controller && has_ended(state.controller->child)) state.controller.reset();
  std::erase_if(state.workers, [](IntegratedWorkerProcess& worker) { return has_ended(worker.child); });
}

void stop_controller_process(NodeRuntimeState& state) {
  if (!state.controller) return;
  // Moved out and cleared first, so the state no longer lists the controller while the wait
  // blocks.
  auto controller = std::move(*state.controller);
  state.controller.reset();
  stop_child(controller.child);
}

void stop_worker_processes(NodeRuntimeState& state, std::optional<std::string_view> server_url) {
  std::vector<IntegratedWorkerProcess> kept;
  for (auto& worker : state.workers) {
    if (server_url && worker.server_url != *server_url) {
      kept.push_back(std::move(worker));
    } else {
      stop_child(worker.child);
    }
  }
  state.workers = std::move(kept);
}

}  // namespace garvik::service
