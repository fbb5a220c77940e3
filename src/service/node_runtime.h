#pragma once
// NodeRuntimeState: the one record of the long-running children garvik starts for the web front end (the local
// controller service and integrated worker nodes), plus the address of a controller service that was found
// already healthy and adopted instead of started. The process keeps one, behind a GuardedNodeRuntime, in the
// `node_runtime` member of the `commands::Services` that every command shares; every operation here expects that
// lock to be held by the caller.
//
// Children are owned but never stopped implicitly: removing an entry without a stop leaves the process running.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error/error.h"
#include "platform/process/child.h"

namespace garvik::service {

struct IntegratedWorkerProcess {
  std::string command;     // display form of the command line
  std::string server_url;  // normalised controller base URL
  std::string node_name;
  std::int64_t started_at_millis = 0;
  platform::process::Child child;
  std::optional<std::string> log_path;  // where its standard output and error go, when anywhere
};

struct ManagedControllerProcess {
  std::string command;  // node program and script path, one blank between
  std::int64_t started_at_millis = 0;
  platform::process::Child child;
};

struct NodeRuntimeState {
  std::vector<IntegratedWorkerProcess> workers;  // oldest first
  std::optional<ManagedControllerProcess> controller;
  std::optional<std::string> controller_url;  // an adopted controller this process did not start
};

// Drops the records of children that have ended. A child whose state cannot be polled keeps its record.
void reap_node_processes(NodeRuntimeState& state);

// Kills and waits for the managed controller, then forgets it; errors are ignored. The adopted URL stays.
void stop_controller_process(NodeRuntimeState& state);

// Kills and waits for the workers of that controller URL (exact text), or all workers without one, and removes
// exactly those entries; errors are ignored.
void stop_worker_processes(NodeRuntimeState& state, std::optional<std::string_view> server_url);

// The state under its lock. A holder that ends by an exception leaves the state in an unknown shape, so the lock is
// then marked unusable for good and every later holder fails instead of working on it.
class GuardedNodeRuntime {
 public:
  static constexpr std::string_view unavailable_text = "Node runtime state is unavailable.";

  // Runs work(state) under the lock and returns its result, or the unavailable error.
  // Held for the whole of a controller launch (probes and waits included), never while holding the state lock,
  // so two launches never both start a child or stop the one that serves.
  std::mutex& launch_mutex() { return launch_mutex_; }

  template <class F>
  auto with(F&& work) -> std::expected<std::invoke_result_t<F&, NodeRuntimeState&>, Error> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(Error(std::string(unavailable_text)));
    PoisonOnThrow guard{poisoned_};
    if constexpr (std::is_void_v<std::invoke_result_t<F&, NodeRuntimeState&>>) {
      work(state_);
      return {};
    } else {
      return work(state_);
    }
  }

 private:
  struct PoisonOnThrow {
    bool& poisoned;
    int exceptions = std::uncaught_exceptions();
    ~PoisonOnThrow() {
      if (std::uncaught_exceptions() > exceptions) poisoned = true;
    }
  };

  std::mutex launch_mutex_;
  std::mutex mutex_;
  bool poisoned_ = false;
  NodeRuntimeState state_;
};

}  // namespace garvik::service
