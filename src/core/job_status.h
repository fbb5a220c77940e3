#pragma once
// JobStatus: the live status of one download job, the reply of get_job_snapshot; JobStageProgress: one of its five
// stage entries, also stored in checkpoints; JobState and JobStage: where the job is. Only the records and their
// JSON forms live here.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record.h"

namespace garvik::core {

namespace json = platform::json;

// A job is filed queued, runs, and ends completed, failed or cancelled; a cancel asked of a queued or running job
// makes it cancelling until it has stopped.
enum class JobState { queued, running, cancelling, completed, failed, cancelled };

// The step a job is at, in order.
enum class JobStage { preflight, metadata, tiles, write, done };

// The states after which a job never changes again, and those of a job still going (cancelling included: it has
// not stopped yet). The page's contract carries both lists.
inline constexpr std::array final_job_states{JobState::completed, JobState::cancelled, JobState::failed};
inline constexpr std::array active_job_states{JobState::queued, JobState::running, JobState::cancelling};

inline bool is_final(JobState state) { return std::ranges::find(final_job_states, state) != final_job_states.end(); }

struct JobStageProgress {
  std::string key;
  std::string label;
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::string state;

  bool operator==(const JobStageProgress&) const = default;
};

// The record files a job leaves at its end, besides its images.
enum class RecordFile { manifest, failed_list, failed_retries, run_summary, checkpoint };

// A record file the job's end could not write, and why. The job's outcome stands without it, but whoever reads the
// outcome must not take the record for whole: the earlier file of that name, if any, is left as it was.
struct RecordFileError {
  RecordFile file = RecordFile::manifest;
  std::string path;
  std::string reason;

  // "failed to write {path}: {reason}", the line the job's errors list.
  std::string text() const { return "failed to write " + path + ": " + reason; }
  bool operator==(const RecordFileError&) const = default;
};

struct JobStatus {
  std::string id;
  JobState state = JobState::queued;
  JobStage stage = JobStage::preflight;
  std::vector<JobStageProgress> stage_progress;
  std::uint64_t total = 0;
  std::uint64_t queued = 0;
  std::uint64_t completed = 0;
  std::uint64_t success = 0;
  std::uint64_t exists = 0;
  std::uint64_t failed = 0;
  std::uint64_t no_streetview = 0;
  std::uint64_t no_metadata = 0;
  double images_per_minute = 0;
  double bytes_per_second = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t in_flight_workers = 0;
  std::optional<std::int64_t> last_cancel_check_millis;
  std::optional<std::int64_t> cancelling_started_at_millis;
  std::int64_t started_at_millis = 0;
  std::optional<std::int64_t> finished_at_millis;
  std::string output_dir;
  std::optional<std::string> manifest_path;
  std::optional<std::string> failed_list_path;
  std::optional<std::string> failed_retry_path;
  std::optional<std::string> preview_image_path;
  std::optional<std::string> depth_map_preview_path;
  std::vector<std::string> recent_errors;
  // The record files this job's end did not write; a path above is set only for a file that was written.
  std::vector<RecordFileError> record_errors;

  bool operator==(const JobStatus&) const = default;
};

}  // namespace garvik::core

template <>
struct garvik::platform::json::EnumNames<garvik::core::JobState> {
  static constexpr std::string_view name = "JobState";
  static constexpr std::array<std::string_view, 6> names = {"queued",    "running", "cancelling",
                                                            "completed", "failed",  "cancelled"};
};

template <>
struct garvik::platform::json::EnumNames<garvik::core::JobStage> {
  static constexpr std::string_view name = "JobStage";
  static constexpr std::array<std::string_view, 5> names = {"preflight", "metadata", "tiles", "write", "done"};
};

template <>
struct garvik::platform::json::Record<garvik::core::JobStageProgress> {
  using P = garvik::core::JobStageProgress;
  static constexpr std::string_view name = "JobStageProgress";
  static constexpr auto fields = std::tuple{
      required("key", &P::key),         required("label", &P::label),   required("total", &P::total),
      required("completed", &P::completed), required("failed", &P::failed), required("state", &P::state),
  };
};

template <>
struct garvik::platform::json::EnumNames<garvik::core::RecordFile> {
  static constexpr std::string_view name = "RecordFile";
  static constexpr std::array<std::string_view, 5> names = {"manifest", "failedList", "failedRetries", "runSummary",
                                                            "checkpoint"};
};

template <>
struct garvik::platform::json::Record<garvik::core::RecordFileError> {
  using E = garvik::core::RecordFileError;
  static constexpr std::string_view name = "RecordFileError";
  static constexpr auto fields = std::tuple{
      required("file", &E::file),
      required("path", &E::path),
      required("reason", &E::reason),
  };
};

template <>
struct garvik::platform::json::Record<garvik::core::JobStatus> {
  using S = garvik::core::JobStatus;
  static constexpr std::string_view name = "JobStatus";
  static constexpr auto fields = std::tuple{
      required("id", &S::id),
      required("state", &S::state),
      required("stage", &S::stage),
      required("stageProgress", &S::stage_progress),
      required("total", &S::total),
      required("queued", &S::queued),
      required("completed", &S::completed),
      required("success", &S::success),
      required("exists", &S::exists),
      required("failed", &S::failed),
      required("noStreetview", &S::no_streetview),
      required("noMetadata", &S::no_metadata),
      required("imagesPerMinute", &S::images_per_minute),
      required("bytesPerSecond", &S::bytes_per_second),
      required("bytesWritten", &S::bytes_written),
      required("inFlightWorkers", &S::in_flight_workers),
      optional("lastCancelCheckMillis", &S::last_cancel_check_millis),
      optional("cancellingStartedAtMillis", &S::cancelling_started_at_millis),
      required("startedAtMillis", &S::started_at_millis),
      optional("finishedAtMillis", &S::finished_at_millis),
      required("outputDir", &S::output_dir),
      optional("manifestPath", &S::manifest_path),
      optional("failedListPath", &S::failed_list_path),
      optional("failedRetryPath", &S::failed_retry_path),
      optional("previewImagePath", &S::preview_image_path),
      optional("depthMapPreviewPath", &S::depth_map_preview_path),
      required("recentErrors", &S::recent_errors),
      optional_defaulted("recordErrors", &S::record_errors).omit_when_empty(),
  };
};
