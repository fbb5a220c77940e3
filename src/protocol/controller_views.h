#pragma once
// What the page reads of the controller's job and worker lists, and of its area metadata jobs. garvik passes those
// replies through unchanged (see `passthrough` in commands/registry.h), so these records are never read or written
// by garvik itself: they describe the fields the page looks at, each one optional that a controller may leave out,
// for the page's contract.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/record.h"

namespace garvik::protocol {

struct ControllerJobProgress {
  std::optional<std::uint64_t> total, queued, leased, completed, failed, cancelled, skipped_existing;
  // Of the failed tasks, those whose panorama has no imagery, and those without metadata (newer controllers).
  std::optional<std::uint64_t> no_streetview, no_metadata;
};

// One of the newest failed tasks; `status` is the outcome of its manifest row, when it ended with one.
struct ControllerJobFailure {
  std::optional<std::string> panoid, status, error;
};

struct DistributedJob {
  std::string job_id;
  std::optional<std::string> name;
  std::string state;  // a ControllerJobState from this controller; a newer one may know more
  std::optional<std::string> output_dir;
  std::optional<ControllerJobProgress> progress;
  std::optional<std::vector<ControllerJobFailure>> failures;
  std::optional<std::uint64_t> created_at_millis, updated_at_millis;
  std::optional<std::uint64_t> finished_at_millis;
};

struct DistributedJobList {
  std::optional<std::vector<DistributedJob>> jobs;
};

struct WorkerCapacityView {
  std::optional<std::uint64_t> max_workers;
};

struct WorkerCurrentTask {
  std::optional<std::string> job_id, task_id, panoid;
};

struct WorkerMetricsView {
  std::optional<std::uint64_t> success, failed;
  std::optional<double> images_per_minute;
  std::optional<double> bytes_per_second;
};

struct DistributedWorker {
  std::string node_id;
  std::optional<std::string> name;
  std::optional<std::string> state;  // a WorkerState, as for a job's state
  std::optional<bool> online, paused;
  std::optional<std::vector<std::string>> providers;
  std::optional<WorkerCapacityView> capacity;
  std::optional<WorkerCurrentTask> current;
  std::optional<WorkerMetricsView> metrics;
  std::optional<std::uint64_t> last_heartbeat_millis;
  std::optional<std::string> idle_reason;  // why an online node leases nothing (newer controllers and workers)
};

struct WorkerSummary {
  std::optional<std::uint64_t> online, total;
};

struct DistributedWorkerList {
  std::optional<std::vector<DistributedWorker>> workers;
  std::optional<WorkerSummary> summary;
};

// The controller's answer to a pause or resume: the worker as it is now.
struct WorkerPausedReply {
  std::optional<DistributedWorker> worker;
};

struct AreaMetadataJobProgress {
  std::optional<std::uint64_t> checked_locations, total_locations, unique_pano_ids, error_count, elapsed_millis;
  std::optional<double> requests_per_second;
  std::optional<std::uint64_t> concurrency;
};

// An area metadata job at its place in the controller's queue (every call on one job answers it as it is now).
struct AreaMetadataJob {
  std::string job_id;
  std::string state;
  std::optional<std::string> stage, message;
  std::optional<AreaMetadataJobProgress> progress;
  std::optional<std::uint64_t> queue_index;
  std::optional<std::uint64_t> created_at_millis, updated_at_millis;
  std::optional<std::uint64_t> started_at_millis, finished_at_millis;
};

struct AreaMetadataJobList {
  std::optional<std::vector<AreaMetadataJob>> jobs;
};

}  // namespace garvik::protocol

// Keys a controller may leave out are `omit_when_absent` (`key?: T`); those it may also send as null are
// `omit_when_empty` (`key?: T | null`).
namespace garvik::platform::json {

template <>
struct Record<protocol::ControllerJobProgress> {
  using P = protocol::ControllerJobProgress;
  static constexpr std::string_view name = "ControllerJobProgress";
  static constexpr auto fields = std::tuple{
      optional("total", &P::total).omit_when_absent(),
      optional("queued", &P::queued).omit_when_absent(),
      optional("leased", &P::leased).omit_when_absent(),
      optional("completed", &P::completed).omit_when_absent(),
      optional("failed", &P::failed).omit_when_absent(),
      optional("cancelled", &P::cancelled).omit_when_absent(),
      optional("skippedExisting", &P::skipped_existing).omit_when_absent(),
      optional("noStreetview", &P::no_streetview).omit_when_absent(),
      optional("noMetadata", &P::no_metadata).omit_when_absent(),
  };
};

template <>
struct Record<protocol::ControllerJobFailure> {
  using F = protocol::ControllerJobFailure;
  static constexpr std::string_view name = "ControllerJobFailure";
  static constexpr auto fields = std::tuple{
      optional("panoid", &F::panoid).omit_when_absent(),
      optional("status", &F::status).omit_when_absent(),
      optional("error", &F::error).omit_when_absent(),
  };
};

template <>
struct Record<protocol::DistributedJob> {
  using J = protocol::DistributedJob;
  static constexpr std::string_view name = "DistributedJob";
  static constexpr auto fields = std::tuple{
      required("jobId", &J::job_id),
      optional("name", &J::name).omit_when_empty(),
      required("state", &J::state),
      optional("outputDir", &J::output_dir).omit_when_absent(),
      optional("progress", &J::progress).omit_when_absent(),
      optional("failures", &J::failures).omit_when_absent(),
      optional("createdAtMillis", &J::created_at_millis).omit_when_absent(),
      optional("updatedAtMillis", &J::updated_at_millis).omit_when_absent(),
      optional("finishedAtMillis", &J::finished_at_millis).omit_when_empty(),
  };
};

template <>
struct Record<protocol::DistributedJobList> {
  using L = protocol::DistributedJobList;
  static constexpr std::string_view name = "DistributedJobList";
  static constexpr auto fields = std::tuple{optional("jobs", &L::jobs).omit_when_absent()};
};

template <>
struct Record<protocol::WorkerCapacityView> {
  using C = protocol::WorkerCapacityView;
  static constexpr std::string_view name = "WorkerCapacityView";
  static constexpr auto fields = std::tuple{optional("maxWorkers", &C::max_workers).omit_when_absent()};
};

template <>
struct Record<protocol::WorkerCurrentTask> {
  using C = protocol::WorkerCurrentTask;
  static constexpr std::string_view name = "WorkerCurrentTask";
  static constexpr auto fields = std::tuple{
      optional("jobId", &C::job_id).omit_when_absent(),
      optional("taskId", &C::task_id).omit_when_absent(),
      optional("panoid", &C::panoid).omit_when_absent(),
  };
};

template <>
struct Record<protocol::WorkerMetricsView> {
  using M = protocol::WorkerMetricsView;
  static constexpr std::string_view name = "WorkerMetricsView";
  static constexpr auto fields = std::tuple{
      optional("success", &M::success).omit_when_absent(),
      optional("failed", &M::failed).omit_when_absent(),
      optional("imagesPerMinute", &M::images_per_minute).omit_when_empty(),
      optional("bytesPerSecond", &M::bytes_per_second).omit_when_absent(),
  };
};

template <>
struct Record<protocol::DistributedWorker> {
  using W = protocol::DistributedWorker;
  static constexpr std::string_view name = "DistributedWorker";
  static constexpr auto fields = std::tuple{
      required("nodeId", &W::node_id),
      optional("name", &W::name).omit_when_absent(),
      optional("state", &W::state).omit_when_absent(),
      optional("online", &W::online).omit_when_absent(),
      optional("paused", &W::paused).omit_when_absent(),
      optional("providers", &W::providers).omit_when_absent(),
      optional("capacity", &W::capacity).omit_when_empty(),
      optional("current", &W::current).omit_when_empty(),
      optional("metrics", &W::metrics).omit_when_empty(),
      optional("lastHeartbeatMillis", &W::last_heartbeat_millis).omit_when_absent(),
      optional("idleReason", &W::idle_reason).omit_when_empty(),
  };
};

template <>
struct Record<protocol::WorkerSummary> {
  using S = protocol::WorkerSummary;
  static constexpr std::string_view name = "WorkerSummary";
  static constexpr auto fields = std::tuple{
      optional("online", &S::online).omit_when_absent(),
      optional("total", &S::total).omit_when_absent(),
  };
};

template <>
struct Record<protocol::DistributedWorkerList> {
  using L = protocol::DistributedWorkerList;
  static constexpr std::string_view name = "DistributedWorkerList";
  static constexpr auto fields = std::tuple{
      optional("workers", &L::workers).omit_when_absent(),
      optional("summary", &L::summary).omit_when_absent(),
  };
};

template <>
struct Record<protocol::WorkerPausedReply> {
  using R = protocol::WorkerPausedReply;
  static constexpr std::string_view name = "WorkerPausedReply";
  static constexpr auto fields = std::tuple{optional("worker", &R::worker).omit_when_absent()};
};

template <>
struct Record<protocol::AreaMetadataJobProgress> {
  using P = protocol::AreaMetadataJobProgress;
  static constexpr std::string_view name = "AreaMetadataJobProgress";
  static constexpr auto fields = std::tuple{
      optional("checkedLocations", &P::checked_locations).omit_when_absent(),
      optional("totalLocations", &P::total_locations).omit_when_absent(),
      optional("uniquePanoIds", &P::unique_pano_ids).omit_when_absent(),
      optional("errorCount", &P::error_count).omit_when_absent(),
      optional("elapsedMillis", &P::elapsed_millis).omit_when_absent(),
      optional("requestsPerSecond", &P::requests_per_second).omit_when_absent(),
      optional("concurrency", &P::concurrency).omit_when_absent(),
  };
};

template <>
struct Record<protocol::AreaMetadataJob> {
  using J = protocol::AreaMetadataJob;
  static constexpr std::string_view name = "AreaMetadataJob";
  static constexpr auto fields = std::tuple{
      required("jobId", &J::job_id),
      required("state", &J::state),
      optional("stage", &J::stage).omit_when_absent(),
      optional("message", &J::message).omit_when_absent(),
      optional("progress", &J::progress).omit_when_absent(),
      optional("queueIndex", &J::queue_index).omit_when_absent(),
      optional("createdAtMillis", &J::created_at_millis).omit_when_absent(),
      optional("updatedAtMillis", &J::updated_at_millis).omit_when_absent(),
      optional("startedAtMillis", &J::started_at_millis).omit_when_empty(),
      optional("finishedAtMillis", &J::finished_at_millis).omit_when_empty(),
  };
};

template <>
struct Record<protocol::AreaMetadataJobList> {
  using L = protocol::AreaMetadataJobList;
  static constexpr std::string_view name = "AreaMetadataJobList";
  static constexpr auto fields = std::tuple{optional("jobs", &L::jobs).omit_when_absent()};
};

}  // namespace garvik::platform::json
