#pragma once
// The closed sets of states that several programs name: a controller job's (distributed download or area metadata
// job), a distributed task's, a registered worker's as the controller lists it, a worker lane's own, and a metadata
// project's recorded download run. Declared once here; `web-types` writes them into the page's contract, so the
// front end tests membership against the same lists. The controller service spells the controller's sets in
// service-runtime/lib/states.js, and a test holds the two alike.

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/json/record.h"

namespace garvik::protocol {

// A controller job is queued, runs, and ends in one of the finished states. Only an area job is ever
// "interrupted": stopped with the controller while it ran, and continued by a resume.
enum class ControllerJobState { queued, running, completed, completed_with_errors, failed, cancelled, interrupted };

inline constexpr std::array finished_controller_job_states{ControllerJobState::completed,
                                                           ControllerJobState::completed_with_errors,
                                                           ControllerJobState::failed, ControllerJobState::cancelled};

// A distributed job's task: leased to a node, "running" once a heartbeat of that node named it. A job's progress
// counts its tasks by these names.
enum class ControllerTaskState { queued, leased, running, completed, failed, cancelled };

// What a worker lane says of itself in its heartbeats (and a node in its registration).
enum class LaneState { idle, running };

// What the controller's workers list says of a registered node: what its lanes last beat, unless the controller
// paused it or no longer hears from it. Never a lane's own word: no lane reports "paused" or "offline".
enum class ListedWorkerState { idle, running, paused, offline };

// A project's download run: prepared, started (running), then finished; "interrupted" when following it failed.
enum class ProjectRunState { prepared, running, completed, completed_with_errors, cancelled, failed, interrupted };

inline constexpr std::array finished_project_run_states{
    ProjectRunState::completed, ProjectRunState::completed_with_errors, ProjectRunState::cancelled,
    ProjectRunState::failed, ProjectRunState::interrupted};

}  // namespace garvik::protocol

template <>
struct garvik::platform::json::EnumNames<garvik::protocol::ControllerJobState> {
  static constexpr std::string_view name = "ControllerJobState";
  static constexpr std::array<std::string_view, 7> names = {
      "queued", "running", "completed", "completed_with_errors", "failed", "cancelled", "interrupted"};
};

template <>
struct garvik::platform::json::EnumNames<garvik::protocol::ControllerTaskState> {
  static constexpr std::string_view name = "ControllerTaskState";
  static constexpr std::array<std::string_view, 6> names = {"queued",    "leased", "running",
                                                            "completed", "failed", "cancelled"};
};

template <>
struct garvik::platform::json::EnumNames<garvik::protocol::LaneState> {
  static constexpr std::string_view name = "LaneState";
  static constexpr std::array<std::string_view, 2> names = {"idle", "running"};
};

template <>
struct garvik::platform::json::EnumNames<garvik::protocol::ListedWorkerState> {
  static constexpr std::string_view name = "ListedWorkerState";
  static constexpr std::array<std::string_view, 4> names = {"idle", "running", "paused", "offline"};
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
