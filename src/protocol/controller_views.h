#pragma once
// The controller's replies as garvik, garvik-tui and the page read them: its job and worker lists, its area metadata
// jobs, its area results and its /version. The one reader of these replies in C++ is ControllerClient, which hands
// out each reply as its view (json::read_tolerant: a member that is missing or of another kind counts as absent,
// keys a view does not name are skipped). garvik passes most of them on to the page unchanged (see `passthrough` in
// commands/registry.h), so the records also describe, for the page's contract, the fields it looks at, each one
// optional that a controller may leave out. The whole area result document, which garvik turns into its own
// result record and export files, is read in protocol/area_result_view.h.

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

// The options a distributed job was created with, of which the consoles show the output folder; the page finds the
// job its own start created by the start's token (controllers before it leave it out).
struct DistributedJobOptionsView {
  std::optional<std::string> output_dir;
  std::optional<std::string> start_token;
};

struct DistributedJob {
  std::string job_id;
  std::optional<std::string> name;
  std::string state;  // a ControllerJobState from this controller; a newer one may know more
  std::optional<std::string> output_dir;
  std::optional<DistributedJobOptionsView> options;
  std::optional<ControllerJobProgress> progress;
  std::optional<std::vector<ControllerJobFailure>> failures;
  std::optional<std::uint64_t> created_at_millis, updated_at_millis;
  std::optional<std::uint64_t> finished_at_millis;
  // The controller's clock when it answered, against which createdAtMillis gives the time the job has run.
  std::optional<std::uint64_t> server_time_millis;
  // Why the job waits for its output folder (it cannot be reached or written just now), in the controller's words.
  std::optional<std::string> waiting;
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
  std::optional<std::string> state;  // a ListedWorkerState, as for a job's state
  std::optional<std::string> protocol_version;
  std::optional<bool> online, paused;
  std::optional<std::vector<std::string>> providers;
  std::optional<WorkerCapacityView> capacity;
  std::optional<WorkerCurrentTask> current;
  std::optional<WorkerMetricsView> metrics;
  std::optional<std::uint64_t> registered_at_millis;  // tells a node's worker process apart from the one before it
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

// What the consoles count of an area result; the result itself is passed on as it came (to the page, or into the
// export files). The lists are counted, never copied.
struct AreaResultCounts {
  std::optional<std::uint64_t> checked_locations;
  std::optional<std::uint64_t> success_results, error_results, unique_pano_ids;
};

// A strategy the controller's /version names: a text (its key), or an object with its key and label.
struct AreaStrategyView {
  std::optional<std::string> key, name;
};

struct AreaMetadataStatusView {
  std::optional<std::uint64_t> concurrency, fetch_timeout_ms;
  std::optional<std::vector<AreaStrategyView>> strategies;
};

struct DistributedStatusView {
  std::optional<std::string> protocol_version;
};

// GET /version as garvik-tui shows it. garvik's own check (core::ServerVersionResponse) reads the same reply
// strictly, strategies as texts only; the console prints whatever a controller says of itself.
struct ControllerVersionView {
  std::optional<std::string> name, version, build_id;
  std::optional<std::vector<std::string>> features;
  std::optional<AreaMetadataStatusView> area_metadata;
  std::optional<DistributedStatusView> distributed;
};

}  // namespace garvik::protocol

// Keys a controller may leave out are `omit_when_absent` (`key?: T`); those it may also send as null are
// `omit_when_empty` (`key?: T | null`).
namespace garvik::platform::json {

// A job whose controller names no state is shown in this one; it is no state a controller sends.
inline std::string unknown_state() { return "unknown"; }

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
struct Record<protocol::DistributedJobOptionsView> {
  using O = protocol::DistributedJobOptionsView;
  static constexpr std::string_view name = "DistributedJobOptionsView";
  static constexpr auto fields = std::tuple{
      optional("outputDir", &O::output_dir).omit_when_absent(),
      optional("startToken", &O::start_token).omit_when_absent(),
  };
};

template <>
struct Record<protocol::DistributedJob> {
  using J = protocol::DistributedJob;
  static constexpr std::string_view name = "DistributedJob";
  static constexpr auto fields = std::tuple{
      required("jobId", &J::job_id),
      optional("name", &J::name).omit_when_empty(),
      defaulted("state", &J::state, unknown_state),
      optional("outputDir", &J::output_dir).omit_when_absent(),
      optional("options", &J::options).omit_when_absent(),
      optional("progress", &J::progress).omit_when_absent(),
      optional("failures", &J::failures).omit_when_absent(),
      optional("createdAtMillis", &J::created_at_millis).omit_when_absent(),
      optional("updatedAtMillis", &J::updated_at_millis).omit_when_absent(),
      optional("finishedAtMillis", &J::finished_at_millis).omit_when_empty(),
      optional("serverTimeMillis", &J::server_time_millis).omit_when_absent(),
      optional("waiting", &J::waiting).omit_when_absent(),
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
      optional("protocolVersion", &W::protocol_version).omit_when_absent(),
      optional("online", &W::online).omit_when_absent(),
      optional("paused", &W::paused).omit_when_absent(),
      optional("providers", &W::providers).omit_when_absent(),
      optional("capacity", &W::capacity).omit_when_empty(),
      optional("current", &W::current).omit_when_empty(),
      optional("metrics", &W::metrics).omit_when_empty(),
      optional("registeredAtMillis", &W::registered_at_millis).omit_when_absent(),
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
      defaulted("state", &J::state, unknown_state),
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

// The length of a list, read without copying it.
struct ListLength {
  using type = std::uint64_t;
  static constexpr std::string_view expecting = "a sequence";
  static std::expected<std::uint64_t, Error> read(const View& v) {
    if (v.kind() != Kind::array) return std::unexpected(invalid_type(v, expecting));
    return v.size();
  }
  static void write(Writer& w, std::uint64_t x) { w.unsigned_integer(x); }
  static Value to_value(std::uint64_t x) { return Value(x); }
};

template <>
struct Record<protocol::AreaResultCounts> {
  using C = protocol::AreaResultCounts;
  static constexpr std::string_view name = "AreaResultCounts";
  static constexpr auto fields = std::tuple{
      optional("checkedLocations", &C::checked_locations).omit_when_absent(),
      optional<ListLength>("successResults", &C::success_results).omit_when_absent(),
      optional<ListLength>("errorResults", &C::error_results).omit_when_absent(),
      optional<ListLength>("uniquePanoIds", &C::unique_pano_ids).omit_when_absent(),
  };
};

// A strategy is a text or an object; anything else is no strategy the console can name.
template <>
struct Codec<protocol::AreaStrategyView> {
  using type = protocol::AreaStrategyView;
  static constexpr std::string_view expecting = "a string or a map";
  static std::expected<type, Error> read(const View& v) {
    if (v.kind() == Kind::string) return type{.key = v.string(), .name = std::nullopt};
    if (v.kind() != Kind::object) return std::unexpected(invalid_type(v, expecting));
    type strategy;
    std::ignore = v.for_each_entry([&](std::string_view key, const View& value) -> std::expected<void, Error> {
      if (value.kind() != Kind::string) return {};
      if (key == "key") strategy.key = value.string();
      if (key == "name") strategy.name = value.string();
      return {};
    });
    return strategy;
  }
  static Value to_value(const type& x) {
    Value out = Value::object();
    if (x.key) out["key"] = *x.key;
    if (x.name) out["name"] = *x.name;
    return out;
  }
  static void write(Writer& w, const type& x) { w.value(to_value(x)); }
};

template <>
struct Record<protocol::AreaMetadataStatusView> {
  using A = protocol::AreaMetadataStatusView;
  static constexpr std::string_view name = "AreaMetadataStatusView";
  static constexpr auto fields = std::tuple{
      optional("concurrency", &A::concurrency).omit_when_absent(),
      optional("fetchTimeoutMs", &A::fetch_timeout_ms).omit_when_absent(),
      optional("strategies", &A::strategies).omit_when_absent(),
  };
};

template <>
struct Record<protocol::DistributedStatusView> {
  using D = protocol::DistributedStatusView;
  static constexpr std::string_view name = "DistributedStatusView";
  static constexpr auto fields = std::tuple{optional("protocolVersion", &D::protocol_version).omit_when_absent()};
};

template <>
struct Record<protocol::ControllerVersionView> {
  using V = protocol::ControllerVersionView;
  static constexpr std::string_view name = "ControllerVersionView";
  static constexpr auto fields = std::tuple{
      optional("name", &V::name).omit_when_absent(),
      optional("version", &V::version).omit_when_absent(),
      optional("buildId", &V::build_id).omit_when_absent(),
      optional("features", &V::features).omit_when_absent(),
      optional("areaMetadata", &V::area_metadata).omit_when_absent(),
      optional("distributed", &V::distributed).omit_when_absent(),
  };
};

}  // namespace garvik::platform::json
