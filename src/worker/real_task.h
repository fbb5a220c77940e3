#pragma once
// Real tasks: a leased task becomes a download job for exactly one panorama, run through the engine's own item
// pipeline into a task folder; in upload-back mode its files are sent to the controller, the result is posted and
// the folder removed. Every request to the controller carries the node token.
//
// An upload-back task folder belongs to one attempt (see task_folder.h): emptied when the attempt begins, removed
// when it ends, and swept away at the next start when its worker died mid-task.
//
// Upload-back task folders live under the --temp-dir folder when one is given, else under this user's cache folder
// in a directory only the user may enter, so no other user of the machine can read or swap the files before they
// are uploaded.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine.h"
#include "core/job_config.h"
#include "core/output_folder.h"
#include "platform/error/error.h"
#include "platform/process/environment.h"
#include "platform/sync/cancel_flag.h"
#include "protocol/worker_records.h"
#include "service/service_client.h"
#include "worker/lane.h"
#include "worker/output.h"

namespace garvik::worker {

inline constexpr std::string_view upload_back_folder_name = "garvik-worker-upload-back";
inline constexpr std::size_t max_task_id_bytes = 200;

// Whether a task id can name a folder of its own: not empty, ".", or "..", no "/" or NUL, at most 200 bytes.
bool is_safe_task_id(std::string_view task_id);

// The parent of upload-back task folders when no --temp-dir is given: this user's cache folder plus
// "garvik-worker-upload-back"; none when the user has no home folder.
std::optional<std::filesystem::path> default_upload_back_root(const platform::process::Environment& environment);

// The one-panorama job of a task: its folder, the payload's settings with their defaults and limits, the download
// proxy. Fails with "invalid task id" for an id that cannot name a folder, and when no folder can be chosen.
std::expected<core::JobConfig, Error> prepare_task_job(const protocol::WorkerTask& task, std::string_view temp_dir,
                                                       const std::optional<std::string>& proxy_url,
                                                       const platform::process::Environment& environment =
                                                           platform::process::process_environment());

using service::encode_artifact_name;

// The JSON sidecar the engine writes beside a depth map: "a/x_z3.depthmap.png" -> "a/x_z3.depthmap.json".
std::string depth_map_sidecar_path(std::string_view depth_map_path);

// The registration's result path with every "{taskId}" replaced by the id as one path segment: a controller's
// task id must not be able to point the result at some other path of the controller.
std::string fill_result_endpoint(std::string_view result_path, std::string_view task_id);

// PUTs one file of the task folder, a regular file of at most `max_bytes` reached through the folder's descriptor
// (a name above the folder or through a link is refused), and returns the path the controller stored it at.
std::expected<std::string, Error> upload_artifact(const WorkerShared& shared, const protocol::WorkerTask& task,
                                                  const core::OutputFolder& folder, std::string_view name,
                                                  std::uint64_t max_bytes);

// POSTs a failure report carrying `message` to the task's result path.
std::expected<void, Error> submit_task_failure(const WorkerShared& shared, const protocol::WorkerTask& task,
                                               std::string_view message, const protocol::WorkerMetrics& metrics);

// Removes an upload-back task folder when its attempt ends, but only one whose last component is the task id.
// Problems are printed, never returned: the attempt's outcome stands either way.
void clean_task_folder(const protocol::WorkerTask& task, const core::JobConfig& job, Output& output);

// Runs one leased task: true when the controller accepted its result or failure report, false when the task was
// cancelled (nothing was sent), an error when an upload or the result could not be delivered, or when another lane
// holds the task's folder. An image the controller refuses for good is no such error: the task's result is then a
// failed row carrying the controller's text. An upload-back task's folder is emptied before and removed after, whatever the end.
std::expected<bool, Error> run_real_task(const core::Engine& engine, const LaneContext& lane,
                                         const protocol::WorkerTask& task,
                                         const platform::sync::CancelFlag& task_cancel,
                                         const platform::process::Environment& environment =
                                             platform::process::process_environment());

// At a worker's start: removes the upload-back task folders that attempts of dead worker processes left under the
// --temp-dir folder (or the default parent), and says so; nothing else there is touched.
void sweep_stale_task_folders(std::string_view temp_dir, Output& output,
                              const platform::process::Environment& environment =
                                  platform::process::process_environment());

// The lanes' runner over one engine shared by every task of the process (its limits are process-wide).
RealTaskRunner real_task_runner(std::shared_ptr<const core::Engine> engine);

// An engine with every provider a task may name.
std::shared_ptr<const core::Engine> make_task_engine();

}  // namespace garvik::worker
