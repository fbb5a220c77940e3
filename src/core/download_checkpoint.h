#pragma once
// DownloadCheckpoint: the resumable state of one download job, stored as pretty JSON in
// .garvik/tasks/<jobId>.checkpoint.json, with its failed items and output paths.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/job_config.h"
#include "core/job_status.h"
#include "platform/error/error.h"
#include "platform/json/record.h"
#include "platform/json/stream_reader.h"

namespace garvik::core {

inline constexpr std::uint32_t checkpoint_schema_version = 2;
inline constexpr std::string_view checkpoint_task_type = "image-download";

struct DownloadCheckpointFailure {
  std::string id;
  std::string category;
  std::string message;
  std::uint32_t attempts = 1;

  bool operator==(const DownloadCheckpointFailure&) const = default;
};

struct DownloadCheckpointOutputs {
  std::optional<std::string> manifest_path;
  std::optional<std::string> run_summary_path;
  std::optional<std::string> failed_list_path;
  std::optional<std::string> failed_retry_path;
  std::optional<std::string> area_metadata_path;

  bool operator==(const DownloadCheckpointOutputs&) const = default;
};

struct DownloadCheckpoint {
  std::uint32_t schema_version = checkpoint_schema_version;
  std::string job_id;
  std::string task_type = std::string(checkpoint_task_type);
  std::string state;
  std::string stage = "preflight";
  std::vector<JobStageProgress> stage_progress;
  std::int64_t created_at_millis = 0;
  std::int64_t updated_at_millis = 0;
  std::string input_hash;
  std::uint64_t total = 0;
  JobConfig config;
  std::vector<std::string> completed;
  std::vector<std::string> skipped_existing;
  std::vector<DownloadCheckpointFailure> failed;
  DownloadCheckpointOutputs outputs;

  bool operator==(const DownloadCheckpoint&) const = default;
};

std::string default_checkpoint_stage();

// A whole checkpoint file: the record and nothing after it but white space. Errors carry their position.
std::expected<DownloadCheckpoint, Error> read_download_checkpoint_text(std::string_view text);
// The file's text: pretty JSON in declared order.
std::string write_download_checkpoint_text(const DownloadCheckpoint& checkpoint);

// A checkpoint read a piece at a time with its three lists counted, not kept: all the resume lookup needs of a
// checkpoint of a million ids. It reads as read_download_checkpoint_text reads the same text, to the error and its
// position; the record comes back with its lists empty.
struct CountedCheckpoint {
  DownloadCheckpoint checkpoint;
  std::uint64_t completed = 0;
  std::uint64_t skipped_existing = 0;
  std::uint64_t failed = 0;
};
std::expected<CountedCheckpoint, Error> read_counted_checkpoint(platform::json::ByteSource& in);

}  // namespace garvik::core

template <>
struct garvik::platform::json::Record<garvik::core::DownloadCheckpointFailure> {
  using F = garvik::core::DownloadCheckpointFailure;
  static constexpr std::string_view name = "DownloadCheckpointFailure";
  static constexpr auto fields = std::tuple{
      required("id", &F::id),
      required("category", &F::category),
      required("message", &F::message),
      required("attempts", &F::attempts),
  };
};

template <>
struct garvik::platform::json::Record<garvik::core::DownloadCheckpointOutputs> {
  using O = garvik::core::DownloadCheckpointOutputs;
  static constexpr std::string_view name = "DownloadCheckpointOutputs";
  static constexpr auto fields = std::tuple{
      optional("manifestPath", &O::manifest_path),
      optional("runSummaryPath", &O::run_summary_path),
      optional("failedListPath", &O::failed_list_path),
      optional("failedRetryPath", &O::failed_retry_path),
      optional("areaMetadataPath", &O::area_metadata_path),
  };
};

template <>
struct garvik::platform::json::Record<garvik::core::DownloadCheckpoint> {
  using C = garvik::core::DownloadCheckpoint;
  static constexpr std::string_view name = "DownloadCheckpoint";
  static constexpr auto fields = std::tuple{
      required("schemaVersion", &C::schema_version),
      required("jobId", &C::job_id),
      required("taskType", &C::task_type),
      required("state", &C::state),
      defaulted("stage", &C::stage, garvik::core::default_checkpoint_stage),
      defaulted("stageProgress", &C::stage_progress, [] { return std::vector<garvik::core::JobStageProgress>{}; }),
      required("createdAtMillis", &C::created_at_millis),
      required("updatedAtMillis", &C::updated_at_millis),
      required("inputHash", &C::input_hash),
      required("total", &C::total),
      required("config", &C::config),
      required("completed", &C::completed),
      required("skippedExisting", &C::skipped_existing),
      required("failed", &C::failed),
      required("outputs", &C::outputs),
  };
};
