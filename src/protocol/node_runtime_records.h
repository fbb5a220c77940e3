#pragma once
// Records of the node runtime commands (local controller service and integrated workers), of the controller
// service check, and three small replies: the application's version, one folder listing entry and the shared
// storage check. Only StartWorkerNodeRequest is read; the rest are replies, written as free values in which every
// key is present (absent values as null).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/record.h"

namespace garvik::protocol {

namespace json = platform::json;

// What a worker command text shows in place of the pairing code. Fixed, so that it tells nothing of the code,
// not even its length.
inline constexpr std::string_view pairing_code_mask = "****";

// The command text with the value after every "--pairing-code" (given as `--pairing-code "x"`,
// `--pairing-code x` or `--pairing-code=x`) replaced by the mask; the rest of the text is unchanged.
std::string mask_pairing_code(std::string_view command);

// A worker's command line as the front end sees it. The mask is applied when the text is written, so a status
// reply never shows the pairing code in clear, whoever built the text.
struct WorkerCommandText : json::Codec<std::string> {
  using type = std::string;
  static void write(json::Writer& w, const std::string& command) { w.string(mask_pairing_code(command)); }
  static json::Value to_value(const std::string& command) { return mask_pairing_code(command); }
};

struct StartWorkerNodeRequest {
  std::string server_url;
  std::string pairing_code;
  std::string node_name;
  std::uint32_t workers = 0;
  std::uint16_t proxy_port = 0;
  std::uint16_t controller_port = 0;

  bool operator==(const StartWorkerNodeRequest&) const = default;
};

struct WorkerProcessInfo {
  std::string server_url;
  std::string node_name;
  std::uint32_t pid = 0;
  std::int64_t started_at_millis = 0;
  std::string command;
  // The file that holds the worker's output (why it takes no task, what failed), or null when it goes nowhere.
  std::optional<std::string> log_path;

  bool operator==(const WorkerProcessInfo&) const = default;
};

// A snapshot: it owns copies of the command texts and process facts, so it outlives the runtime state's lock.
struct NodeRuntimeStatus {
  bool controller_running = false;
  bool controller_managed = false;
  std::optional<std::uint32_t> controller_pid;
  std::optional<std::int64_t> controller_started_at_millis;
  std::string controller_command;
  bool worker_running = false;
  std::optional<std::uint32_t> worker_pid;
  std::optional<std::int64_t> worker_started_at_millis;
  std::string worker_command;
  std::vector<WorkerProcessInfo> workers;
  std::vector<std::string> lan_urls;

  bool operator==(const NodeRuntimeStatus&) const = default;
};

struct ChannelProbeResult {
  bool ok = true;  // a failed connection or probe is the command's error, never this record
  std::string controller_name;
  std::string protocol_version;
  std::uint64_t latency_ms = 0;
  std::uint64_t bytes_per_second = 0;
  double megabits_per_second = 0;
  std::uint64_t probe_bytes = 0;

  bool operator==(const ChannelProbeResult&) const = default;
};

// The reply of start_worker_node: how the channel to the controller measured, then the runtime with the new worker.
struct StartWorkerNodeReply {
  ChannelProbeResult channel;
  NodeRuntimeStatus runtime;

  bool operator==(const StartWorkerNodeReply&) const = default;
};

// Whether a controller takes a pairing code: `refusal` is its answer when it does not. The code is never in it.
struct PairingCheck {
  bool accepted = false;
  std::optional<std::string> refusal;

  bool operator==(const PairingCheck&) const = default;
};

struct ServiceCheckResult {
  bool ok = false;
  bool health_ok = false;
  bool version_ok = false;
  std::uint64_t latency_ms = 0;
  std::string name;
  std::string version;
  std::string build_id;
  std::optional<std::int64_t> started_at_millis;
  std::vector<std::string> features;
  bool area_metadata_supported = false;
  bool area_jobs_supported = false;
  bool distributed_workers_supported = false;
  std::optional<std::uint64_t> area_metadata_concurrency;
  std::optional<std::uint64_t> area_metadata_fetch_timeout_ms;
  std::vector<std::string> area_metadata_strategies;
  std::string message;
  std::vector<std::string> warnings;

  bool operator==(const ServiceCheckResult&) const = default;
};

// Sets the three "...Supported" flags from `features`: exact, case-sensitive names.
void set_supported_features(ServiceCheckResult& result);

struct AppVersion {
  std::string name;
  std::string version;
  std::string build_id;

  bool operator==(const AppVersion&) const = default;
};

struct DirectoryEntry {
  std::string name;
  std::string path;
  std::string kind;  // "directory" or "file"
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;

  bool operator==(const DirectoryEntry&) const = default;
};

struct StoragePathCheck {
  std::string path;
  bool exists = false;
  bool is_dir = false;
  bool writable = false;
  std::string mode;
  std::string message;

  bool operator==(const StoragePathCheck&) const = default;
};

}  // namespace garvik::protocol

template <>
struct garvik::platform::json::Record<garvik::protocol::StartWorkerNodeRequest> {
  using R = garvik::protocol::StartWorkerNodeRequest;
  static constexpr std::string_view name = "StartWorkerNodeRequest";
  static constexpr auto fields = std::tuple{
      required("serverUrl", &R::server_url),
      required("pairingCode", &R::pairing_code).never_written(),
      required("nodeName", &R::node_name),
      required("workers", &R::workers),
      required("proxyPort", &R::proxy_port),
      required("controllerPort", &R::controller_port),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::WorkerProcessInfo> {
  using W = garvik::protocol::WorkerProcessInfo;
  static constexpr std::string_view name = "WorkerProcessInfo";
  static constexpr auto fields = std::tuple{
      required("serverUrl", &W::server_url),
      required("nodeName", &W::node_name),
      required("pid", &W::pid),
      required("startedAtMillis", &W::started_at_millis),
      required<garvik::protocol::WorkerCommandText>("command", &W::command),
      optional("logPath", &W::log_path),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::NodeRuntimeStatus> {
  using S = garvik::protocol::NodeRuntimeStatus;
  static constexpr std::string_view name = "NodeRuntimeStatus";
  static constexpr auto fields = std::tuple{
      required("controllerRunning", &S::controller_running),
      required("controllerManaged", &S::controller_managed),
      optional("controllerPid", &S::controller_pid),
      optional("controllerStartedAtMillis", &S::controller_started_at_millis),
      required("controllerCommand", &S::controller_command),
      required("workerRunning", &S::worker_running),
      optional("workerPid", &S::worker_pid),
      optional("workerStartedAtMillis", &S::worker_started_at_millis),
      required<garvik::protocol::WorkerCommandText>("workerCommand", &S::worker_command),
      required("workers", &S::workers),
      required("lanUrls", &S::lan_urls),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::ChannelProbeResult> {
  using C = garvik::protocol::ChannelProbeResult;
  static constexpr std::string_view name = "ChannelProbeResult";
  static constexpr auto fields = std::tuple{
      required("ok", &C::ok),
      required("controllerName", &C::controller_name),
      required("protocolVersion", &C::protocol_version),
      required("latencyMs", &C::latency_ms),
      required("bytesPerSecond", &C::bytes_per_second),
      required("megabitsPerSecond", &C::megabits_per_second),
      required("probeBytes", &C::probe_bytes),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::StartWorkerNodeReply> {
  using R = garvik::protocol::StartWorkerNodeReply;
  static constexpr std::string_view name = "StartWorkerNodeReply";
  static constexpr auto fields = std::tuple{
      required("channel", &R::channel),
      required("runtime", &R::runtime),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::PairingCheck> {
  using P = garvik::protocol::PairingCheck;
  static constexpr std::string_view name = "PairingCheck";
  static constexpr auto fields = std::tuple{
      required("accepted", &P::accepted),
      optional("refusal", &P::refusal),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::ServiceCheckResult> {
  using S = garvik::protocol::ServiceCheckResult;
  static constexpr std::string_view name = "ServiceCheckResult";
  static constexpr auto fields = std::tuple{
      required("ok", &S::ok),
      required("healthOk", &S::health_ok),
      required("versionOk", &S::version_ok),
      required("latencyMs", &S::latency_ms),
      required("name", &S::name),
      required("version", &S::version),
      required("buildId", &S::build_id),
      optional("startedAtMillis", &S::started_at_millis),
      required("features", &S::features),
      required("areaMetadataSupported", &S::area_metadata_supported),
      required("areaJobsSupported", &S::area_jobs_supported),
      required("distributedWorkersSupported", &S::distributed_workers_supported),
      optional("areaMetadataConcurrency", &S::area_metadata_concurrency),
      optional("areaMetadataFetchTimeoutMs", &S::area_metadata_fetch_timeout_ms),
      required("areaMetadataStrategies", &S::area_metadata_strategies),
      required("message", &S::message),
      required("warnings", &S::warnings),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::AppVersion> {
  using A = garvik::protocol::AppVersion;
  static constexpr std::string_view name = "AppVersion";
  static constexpr auto fields = std::tuple{
      required("name", &A::name),
      required("version", &A::version),
      required("buildId", &A::build_id),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::DirectoryEntry> {
  using D = garvik::protocol::DirectoryEntry;
  static constexpr std::string_view name = "DirectoryEntry";
  static constexpr auto fields = std::tuple{
      required("name", &D::name),         required("path", &D::path),
      required("kind", &D::kind),         required("size", &D::size),
      optional("modifiedMs", &D::modified_ms),
  };
};

template <>
struct garvik::platform::json::Record<garvik::protocol::StoragePathCheck> {
  using S = garvik::protocol::StoragePathCheck;
  static constexpr std::string_view name = "StoragePathCheck";
  static constexpr auto fields = std::tuple{
      required("path", &S::path),         required("exists", &S::exists), required("isDir", &S::is_dir),
      required("writable", &S::writable), required("mode", &S::mode),     required("message", &S::message),
  };
};
