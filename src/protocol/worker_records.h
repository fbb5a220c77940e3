/*
 * Pairs plain structs with Record specialisations that describe them to the JSON layer. Each
 * specialisation lists its fields as a tuple that binds a key to a member, and the wrapper around
 * a field decides what an absent key or an empty member means. A node registers, gets its id,
 * token and endpoints, then sends heartbeats, leases a task and reports a result or a failure. A
 * specialisation must be seen before its type is first read or written, so those of nested records
 * stand before the records that hold them.
 */
#pragma once
// The records a worker node and the controller service exchange. Requests (registration, heartbeats, task
// results) are written as compact JSON in declared key order; replies are read strictly, with positions in every
// error. The task payload is also written by garvik when it posts a distributed job.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest_row.h"
#include "core/mapillary_options.h"
#include "platform/error/error.h"
#include "platform/json/record.h"

namespace garvik::protocol {

namespace json = platform::json;

// These two texts are the defaults of registration and heartbeat requests, so a change here alters
// what both send.
inline constexpr std::string_view worker_version = "0.4.2";
inline constexpr std::string_view worker_protocol_version = "p3.2";

struct WorkerCapacity {
  std::uint32_t max_workers = 1;
  std::optional<std::uint64_t> max_bytes_per_second;
};

// A rate that is infinite or not a number is written as null, because JSON has no form for it; the
// other members are integers and cannot get there.
struct WorkerMetrics {
  std::uint64_t bytes_per_second = 0;
  double images_per_minute = 0.0;
  std::uint64_t success = 0;
  std::uint64_t failed = 0;
  std::uint64_t last_heartbeat_millis = 0;
};

struct RegisterRequest {
  std::vector<std::string> providers{"google", "mapillary"};
  std::string pairing_code;
  std::string name;
  // Braces are needed: the string constructor that takes a string_view is explicit, so an = here
  // would not compile.
  std::string version{worker_version};
  std::string protocol_version{worker_protocol_version};
  std::string state = "idle";
  WorkerCapacity capacity;
  WorkerMetrics metrics;
};

struct CurrentTask {
  std::string job_id;
  std::string task_id;
  std::string panoid;
  bool operator==(const CurrentTask&) const = default;
};

struct HeartbeatRequest {
  std::string version{worker_version};
  std::string protocol_version{worker_protocol_version};
  std::string state = "idle";
  std::optional<CurrentTask> current;  // left out entirely when idle
  WorkerMetrics metrics;
  // Why the lanes lease nothing although the node is neither paused nor busy (its download proxy cannot reach the
  // internet, say), so the controller can show it. Left out when they lease; a controller that does not know the
  // key skips it.
  std::optional<std::string> idle_reason;
};

// The defaults describe a success that wrote nothing and has no row; without a row the written
// text ends in "row":null.
struct TaskResult {
  std::string status = "success";
  std::uint64_t bytes_written = 0;
  std::string output_path;
  std::vector<std::string> artifacts;
  std::string error;
  std::uint64_t started_at_millis = 0;
  std::uint64_t finished_at_millis = 0;
  WorkerMetrics metrics;
  std::optional<core::ManifestRow> row;
};

// The paths are kept as received; the result path may still hold a placeholder, as in
// "/r/{taskId}", which reading does not fill in.
struct WorkerEndpoints {
  std::string heartbeat;
  std::string lease;
  std::string result;
};

// compatible has three readings: true, false, and empty when the reply gave null or no key. Test
// has_value before using the value.
struct Compatibility {
  std::string protocol_version;
  std::optional<bool> compatible;
};

struct RegisterResponse {
  std::string node_id;
  std::string node_token;
  WorkerEndpoints endpoints;
  Compatibility compatibility;
};

// action is free text and an unknown word reads without error, so whoever acts on a directive has
// to cope with words it does not know.
struct ControllerDirective {
  std::string action;
  std::optional<std::string> job_id;
  std::optional<std::string> task_id;
  std::optional<std::uint64_t> retry_after_millis;
};

struct HeartbeatResponse {
  ControllerDirective controller;
  std::vector<ControllerDirective> controllers;
};

// A width or height keeps three states apart: the key absent (outer empty), null (inner empty), or a number.
using SizeSetting = std::optional<std::optional<std::uint32_t>>;

// The narrow types are limits on the input: zoom and jpeg_quality take 0 to 255, so a zoom of 300
// fails the read instead of wrapping to 44.
struct WorkerTaskImage {
  std::string source_size_mode;
  std::optional<std::uint8_t> zoom;
  SizeSetting width;
  SizeSetting height;
  std::optional<std::uint8_t> jpeg_quality;
  std::optional<bool> save_depth_maps;
  std::optional<bool> overwrite;
  std::optional<std::uint32_t> metadata_retries;
  std::optional<std::uint32_t> tile_retries;
  std::optional<std::uint64_t> timeout_secs;
};

// The provider and Mapillary defaults here serve code that builds a payload; the Record below
// states them again for absent keys, so both places must change together.
struct WorkerTaskPayload {
  std::string provider = "google";
  core::MapillaryOptions mapillary = core::default_mapillary_options();
  std::string panoid;
  std::string output_mode;
  std::string output_dir;
  std::string naming_template;
  WorkerTaskImage image;
};

struct WorkerTask {
  std::string task_id;
  std::string job_id;
  std::string type;
  WorkerTaskPayload payload;
};

struct LeaseResponse {
  std::optional<WorkerTask> task;
  std::optional<std::uint64_t> retry_after_millis;
};

struct UploadedArtifact {
  std::string path;
};

struct UploadArtifactResponse {
  UploadedArtifact artifact;
};

// The failure body of a real task: a free object, so its keys (and those of its metrics) come in byte order.
json::Value task_failure_report(std::string_view error, const WorkerMetrics& metrics);

// Reads a whole reply body into a record; the error is the reader's, with its position.
template <class T>
std::expected<T, Error> read_reply(std::string_view body) {
  // Whitespace around the value is accepted, but anything else after it fails as trailing
  // characters, so a body holding a second value is not half read.
  return json::read_text<T>(body);
}

}  // namespace garvik::protocol

namespace garvik::platform::json {

// null is a value of its own here, unlike an optional field where null means absent.
struct SizeSettingCodec {
  using type = protocol::SizeSetting;
  static std::expected<type, Error> read(const View& v) {
    // The explicit inner optional fills the outer one with an empty value, meaning null. A plain
    // type{} would leave the outer one empty, which means the key was absent.
    if (v.kind() == Kind::null) return type(std::optional<std::uint32_t>{});
    auto x = U32::read(v);
    if (!x) return std::unexpected(std::move(x.error()));
    return type(*x);
  }
  // Absent and null both come out as null, so writing loses the difference and reading the text
  // back gives null. A caller that must keep it asks empty first.
  static void write(Writer& w, const type& x) {
    if (x && *x) {
      w.unsigned_integer(**x);
    } else {
      w.null();
    }
  }
  static Value to_value(const type& x) { return x && *x ? Value(static_cast<std::uint64_t>(**x)) : Value(nullptr); }
  // Looks at the outer optional alone: an explicit null is a value and does not count as empty.
  static bool empty(const type& x) { return !x.has_value(); }
};

template <>
struct Record<protocol::WorkerCapacity> {
  using R = protocol::WorkerCapacity;
  static constexpr std::string_view name = "WorkerCapacity";
  static constexpr auto fields = std::tuple{
      required("maxWorkers", &R::max_workers),
      optional("maxBytesPerSecond", &R::max_bytes_per_second),
  };
};

template <>
struct Record<protocol::WorkerMetrics> {
  using R = protocol::WorkerMetrics;
  static constexpr std::string_view name = "WorkerMetrics";
  static constexpr auto fields = std::tuple{
      required("bytesPerSecond", &R::bytes_per_second),
      required("imagesPerMinute", &R::images_per_minute),
      required("success", &R::success),
      required("failed", &R::failed),
      required("lastHeartbeatMillis", &R::last_heartbeat_millis),
  };
};

// The order of the tuple is the order of keys in the written text and also the order of elements
// when a record is read from an array, so moving an entry changes both forms.
template <>
struct Record<protocol::RegisterRequest> {
  using R = protocol::RegisterRequest;
  static constexpr std::string_view name = "RegisterRequest";
  static constexpr auto fields = std::tuple{
      required("providers", &R::providers),
      required("pairingCode", &R::pairing_code),
      required("name", &R::name),
      required("version", &R::version),
      required("protocolVersion", &R::protocol_version),
      required("state", &R::state),
      required("capacity", &R::capacity),
      required("metrics", &R::metrics),
  };
};

template <>
struct Record<protocol::CurrentTask> {
  using R = protocol::CurrentTask;
  static constexpr std::string_view name = "CurrentTask";
  static constexpr auto fields = std::tuple{
      required("jobId", &R::job_id),
      required("taskId", &R::task_id),
      required("panoid", &R::panoid),
  };
};

// omit_when_absent drops the key itself. An idle heartbeat thus goes from state straight to
// metrics, where a plain optional would have put "current":null.
template <>
struct Record<protocol::HeartbeatRequest> {
  using R = protocol::HeartbeatRequest;
  static constexpr std::string_view name = "HeartbeatRequest";
  static constexpr auto fields = std::tuple{
      required("version", &R::version),
      required("protocolVersion", &R::protocol_version),
      required("state", &R::state),
      optional("current", &R::current).omit_when_absent(),
      required("metrics", &R::metrics),
      optional("idleReason", &R::idle_reason).omit_when_absent(),
  };
};

template <>
struct Record<protocol::TaskResult> {
  using R = protocol::TaskResult;
  static constexpr std::string_view name = "TaskResult";
  static constexpr auto fields = std::tuple{
      required("status", &R::status),
      required("bytesWritten", &R::bytes_written),
      required("outputPath", &R::output_path),
      required("artifacts", &R::artifacts),
      required("error", &R::error),
      required("startedAtMillis", &R::started_at_millis),
      required("finishedAtMillis", &R::finished_at_millis),
      required("metrics", &R::metrics),
      optional("row", &R::row),
  };
};

template <>
struct Record<protocol::WorkerEndpoints> {
  using R = protocol::WorkerEndpoints;
  static constexpr std::string_view name = "WorkerEndpoints";
  static constexpr auto fields = std::tuple{
      required("heartbeat", &R::heartbeat),
      required("lease", &R::lease),
      required("result", &R::result),
  };
};

template <>
struct Record<protocol::Compatibility> {
  using R = protocol::Compatibility;
  static constexpr std::string_view name = "Compatibility";
  static constexpr auto fields = std::tuple{
      required("protocolVersion", &R::protocol_version),
      optional("compatible", &R::compatible),
  };
};

template <>
struct Record<protocol::RegisterResponse> {
  using R = protocol::RegisterResponse;
  static constexpr std::string_view name = "RegisterResponse";
  static constexpr auto fields = std::tuple{
      required("nodeId", &R::node_id),
      required("nodeToken", &R::node_token),
      required("endpoints", &R::endpoints),
      required("compatibility", &R::compatibility),
  };
};

// optional_defaulted differs from optional in the array form: trailing elements may be missing.
// ["cancel-current-task","j",null] has three of four and still reads, while [] fails because
// action is required.
template <>
struct Record<protocol::ControllerDirective> {
  using R = protocol::ControllerDirective;
  static constexpr std::string_view name = "ControllerDirective";
  static constexpr auto fields = std::tuple{
      required("action", &R::action),
      optional_defaulted("jobId", &R::job_id),
      optional_defaulted("taskId", &R::task_id),
      optional_defaulted("retryAfterMillis", &R::retry_after_millis),
  };
};

// An absent list becomes empty, but null is refused, since a default stands in for a missing key
// and not for a wrong value.
template <>
struct Record<protocol::HeartbeatResponse> {
  using R = protocol::HeartbeatResponse;
  static constexpr std::string_view name = "HeartbeatResponse";
  static constexpr auto fields = std::tuple{
      required("controller", &R::controller),
      defaulted("controllers", &R::controllers, [] { return std::vector<protocol::ControllerDirective>{}; }),
  };
};

// In the array form only the mode, width and height have a default for a missing element.
// ["auto",3,null] gets a default height and then fails at jpegQuality, so the error says length 4
// although three elements were given. Width and height name their codec outright so that null
// reaches it as a value.
template <>
struct Record<protocol::WorkerTaskImage> {
  using R = protocol::WorkerTaskImage;
  static constexpr std::string_view name = "WorkerTaskImage";
  static constexpr auto fields = std::tuple{
      defaulted("sourceSizeMode", &R::source_size_mode, [] { return std::string("manual"); }),
      optional("zoom", &R::zoom),
      Field<R, protocol::SizeSetting, SizeSettingCodec>{"width", &R::width, false, &detail::none<protocol::SizeSetting>},
      Field<R, protocol::SizeSetting, SizeSettingCodec>{"height", &R::height, false,
                                                        &detail::none<protocol::SizeSetting>},
      optional("jpegQuality", &R::jpeg_quality),
      optional("saveDepthMaps", &R::save_depth_maps),
      optional("overwrite", &R::overwrite),
      optional("metadataRetries", &R::metadata_retries),
      optional("tileRetries", &R::tile_retries),
      optional("timeoutSecs", &R::timeout_secs),
  };
};

template <>
struct Record<protocol::WorkerTaskPayload> {
  using R = protocol::WorkerTaskPayload;
  static std::string empty() { return {}; }
  static constexpr std::string_view name = "WorkerTaskPayload";
  static constexpr auto fields = std::tuple{
      defaulted("provider", &R::provider, [] { return std::string("google"); }),
      defaulted("mapillary", &R::mapillary, garvik::core::default_mapillary_options),
      required("panoid", &R::panoid),
      defaulted("outputMode", &R::output_mode, empty),
      defaulted("outputDir", &R::output_dir, empty),
      defaulted("namingTemplate", &R::naming_template, empty),
      // Without an image object the mode stays empty; an object without the key says "manual".
      defaulted("image", &R::image, [] { return protocol::WorkerTaskImage{}; }),
  };
};

// The four keys are required, and so is panoid inside the payload; one of them missing fails the
// whole lease reply.
template <>
struct Record<protocol::WorkerTask> {
  using R = protocol::WorkerTask;
  static constexpr std::string_view name = "WorkerTask";
  static constexpr auto fields = std::tuple{
      required("taskId", &R::task_id),
      required("jobId", &R::job_id),
      required("type", &R::type),
      required("payload", &R::payload),
  };
};

// Both keys may be missing in an object, so {} is a valid reply without a task, but an array must
// hold both elements: [null] fails with length 1.
template <>
struct Record<protocol::LeaseResponse> {
  using R = protocol::LeaseResponse;
  static constexpr std::string_view name = "LeaseResponse";
  static constexpr auto fields = std::tuple{
      optional("task", &R::task),
      optional("retryAfterMillis", &R::retry_after_millis),
  };
};

template <>
struct Record<protocol::UploadedArtifact> {
  using R = protocol::UploadedArtifact;
  static constexpr std::string_view name = "UploadedArtifact";
  static constexpr auto fields = std::tuple{required("path", &R::path)};
};

// Other keys in the artifact, such as a size, are skipped.
template <>
struct Record<protocol::UploadArtifactResponse> {
  using R = protocol::UploadArtifactResponse;
  static constexpr std::string_view name = "UploadArtifactResponse";
  static constexpr auto fields = std::tuple{required("artifact", &R::artifact)};
};

}  // namespace garvik::platform::json
