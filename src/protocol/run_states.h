#pragma once
// The closed sets of states that several programs name: a controller job's (distributed download or area metadata
// job), a controller worker's, and a metadata project's recorded download run. Declared once here; `web-types`
// writes them into the page's contract, so the front end tests membership against the same lists.

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/json/record.h"

namespace garvik::protocol {

// A controller job is queued, runs, and ends in one of the finished states.
enum class ControllerJobState { queued, running, completed, completed_with_errors, failed, cancelled };

inline constexpr std::array finished_controller_job_states{ControllerJobState::completed,
                                                           ControllerJobState::completed_with_errors,
                                                           ControllerJobState::failed, ControllerJobState::cancelled};

// What a worker reports in its heartbeats.
enum class WorkerState { idle, running, pausing, paused, stopping, error };

// A project's download run: prepared, started (running), then finished; "interrupted" when following it failed.
enum class ProjectRunState { prepared, running, completed, completed_with_errors, cancelled, failed, interrupted };

inline constexpr std::array finished_project_run_states{
    ProjectRunState::completed, ProjectRunState::completed_with_errors, ProjectRunState::cancelled,
    ProjectRunState::failed, ProjectRunState::interrupted};

}  // namespace garvik::protocol

template <>
struct garvik::platform::json::EnumNames<garvik::protocol::ControllerJobState> {
  static constexpr std::string_view name = "ControllerJobState";
  static constexpr std::array<std::string_view, 6> names = {"queued",    "running", "completed", "completed_with_errors",
                                                            "failed",    "cancelled"};
};

template <>
struct garvik::platform::json::EnumNames<garvik::protocol::WorkerState> {
  static constexpr std::string_view name = "WorkerState";
  static constexpr std::array<std::string_view, 6> names = {"idle", "running", "pausing", "paused", "stopping", "error"};
};

template <>
struct garvik::platform::json::EnumNames<garvik::protocol::ProjectRunState> {
  static constexpr std::string_view name = "ProjectRunState";
  static constexpr std::array<std::string_view, 7> names = {"prepared", "running",  "completed", "completed_with_errors",
                                                            "cancelled", "failed", "interrupted"};
};

namespace garvik::protocol {

// True when the text names a finished controller job state.
inline bool is_finished_controller_job_state(std::string_view state) {
  return std::ranges::any_of(finished_controller_job_states,
                             [&](ControllerJobState finished) { return platform::json::enum_name(finished) == state; });
}

}  // namespace garvik::protocol
