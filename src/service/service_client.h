#pragma once
// The one client of the controller service's HTTP API: a typed method per endpoint over one HTTP client profile,
// shared by garvik's commands, garvik-tui and garvik-worker. Controller traffic never goes through a proxy,
// explicit or from the environment.
//
// Each caller words its own failures (the same endpoint fails as "Distributed job service is unavailable: ..." in
// one program and "Service is unavailable: ..." in another), so every call takes the caller's wording; the client
// owns the paths, the request forms and the reading of replies. Every reply comes out as its view (the records of
// protocol/controller_views.h), the one way callers read it; the value as it came stays beside the view for
// replies garvik passes on to the page unchanged. Replies of the worker protocol are read into its records.
//
// A ControllerClient is a cheap value (the HTTP client is a shared handle) and thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/json/tolerant.h"
#include "platform/json/value.h"
#include "platform/sync/cancel_flag.h"
#include "protocol/area_request_records.h"
#include "protocol/controller_views.h"
#include "protocol/worker_records.h"

namespace garvik::service {

// Write calls: 10 s in all. Fails with "Failed to build service HTTP client: {}".
std::expected<platform::http::Client, Error> service_http_client();
// Health, connect, channel probe and the distributed read calls: 6 s in all.
std::expected<platform::http::Client, Error> probe_http_client();

// "404 Not Found"; a code without a registered phrase is followed by "<unknown status code>".
std::string controller_status_text(std::uint16_t status);

// A controller's reply body as an error text shows it: capped, and with the pairing code the caller sent masked,
// so a controller that echoes its input never puts the code into a message.
std::string shown_reply_body(std::string_view body, const std::optional<std::string>& pairing_code);

// A caller's wording of a failed call, as fmt patterns checked where they are written.
struct FailureTexts {
  // No reply came: "{}" is the transport error.
  fmt::format_string<std::string> unavailable;
  // A status outside 2xx: the first "{}" is the status ("404 Not Found"), a second one, when present, the body.
  fmt::format_string<std::string, std::string> returned;
  // A 2xx body that is not JSON: "{}" is the parser's error.
  fmt::format_string<std::string> unreadable;
  // Status and body as they came ("599", the whole body, parsed byte for byte) instead of as controller texts show
  // them (controller_status_text, shown_reply_body).
  bool as_received = false;
  // A refusal (a 4xx status) whose JSON body carries a "message" fails with that message alone: the controller's
  // words for why, which a person can act on, rather than its status and its JSON.
  bool refusal_as_message = false;
};

// The wording of the controller's write calls, with the caller's text for a call that got no reply. A refusal is
// told in the controller's own words where its reply has them.
constexpr FailureTexts write_call_texts(fmt::format_string<std::string> unavailable) {
  return {unavailable, "Service returned {}: {}", "Service response is invalid: {}", false, true};
}

// A reply read with `texts`: its JSON value, or the error for its status or its body. `pairing_code` is the code
// the request carried, masked in a shown body.
std::expected<platform::json::Value, Error> read_controller_reply(const platform::http::Response& response,
                                                                  const FailureTexts& texts,
                                                                  const std::optional<std::string>& pairing_code);

// The reply of a write call: read_controller_reply with write_call_texts.
std::expected<platform::json::Value, Error> read_service_reply(const platform::http::Response& response,
                                                               const std::optional<std::string>& pairing_code);

// The cancel flag of calls nobody cancels; they end by their client's time-outs.
const platform::sync::CancelFlag& never_cancelled();

// The header that carries a registered worker's token on every request after its registration.
inline constexpr std::string_view node_token_header = "x-garvik-node-token";

// What a client sends besides each call's own data: the pairing code on the calls that change the controller's
// state (none, or an empty one, sends no header), and the token of a registered worker on its node calls.
struct ControllerCredentials {
  std::optional<std::string> pairing_code;
  std::string node_token;
};

struct ControllerConnection {
  std::string name;
  std::string protocol_version;
  std::uint64_t latency_ms = 0;
};

// One channel measurement sample; the request's own cap and time-out override the client's when given.
struct ChannelProbe {
  std::uint64_t bytes = 0;
  int sample = 0;
  std::optional<std::size_t> max_body_bytes;
  std::optional<std::chrono::milliseconds> total_timeout;
};

// A controller reply and its view `V`, read tolerantly: callers look at the reply only through `view()` (and
// `has()`, which tells a field that was missing from one that came empty), and hand `value()` on unchanged to the
// page (or print it whole) where that is what it asked for.
template <class V>
class ControllerReply {
 public:
  explicit ControllerReply(platform::json::Value value)
      : view_(platform::json::read_tolerant<V>(value, &present_)), value_(std::move(value)) {}

  const V& view() const { return view_; }
  // Whether the reply held this field of the view, of its kind.
  template <class M>
  bool has(M V::*member) const {
    return platform::json::field_present(present_, member);
  }
  const platform::json::Value& value() const& { return value_; }
  platform::json::Value value() && { return std::move(value_); }

 private:
  platform::json::FieldsPresent<V> present_{};
  V view_;
  platform::json::Value value_;
};

// The value of a reply passed on unchanged, or its error.
template <class V>
std::expected<platform::json::Value, Error> passed_on(std::expected<ControllerReply<V>, Error> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(*reply).value();
}

class ControllerClient {
 public:
  template <class V>
  using Reply = std::expected<ControllerReply<V>, Error>;

  // `base_url` as the caller has it; every path is joined to it with exactly one "/".
  ControllerClient(platform::http::Client http, std::string base_url, ControllerCredentials credentials = {});
  // A client over a profile just built (service_http_client, probe_http_client, ...), or that profile's error.
  static std::expected<ControllerClient, Error> over(std::expected<platform::http::Client, Error> http,
                                                     std::string base_url, ControllerCredentials credentials = {});

  const std::string& base_url() const { return base_url_; }

  // GET /health: true for a 2xx status; the transport error when no reply came.
  std::expected<bool, Error> health() const;
  // GET /version as it came: callers read it strictly (the version record) or leniently (any JSON).
  std::expected<platform::http::Response, Error> version() const;
  // GET /version as the consoles show it: the view of a 2xx reply whose body is a JSON object, else nothing.
  std::optional<protocol::ControllerVersionView> version_view() const;
  // POST /v1/distributed/connect {"pairingCode"} with the code as given. Fails with "Controller is unavailable: {}",
  // "Controller response could not be read: {}" or "Controller rejected this connection: {}" (the controller's own
  // "error" text, else "connection_rejected"; of kind `refused`, as the controller answered).
  std::expected<ControllerConnection, Error> connect(std::string_view pairing_code) const;
  // GET /v1/distributed/channel-probe: the number of body bytes received. A body over the cap fails as unreadable.
  std::expected<std::size_t, Error> channel_probe(const ChannelProbe& probe, const FailureTexts& texts) const;

  // Area jobs: no call sends the pairing code. Job ids go into the path as one percent-encoded segment.
  Reply<protocol::AreaMetadataJobList> area_jobs(const FailureTexts& texts) const;
  Reply<protocol::AreaMetadataJob> area_job(std::string_view job_id, const FailureTexts& texts) const;
  // GET .../result, or with `preview` .../result?view=preview.
  Reply<protocol::AreaResultCounts> area_result(std::string_view job_id, bool preview, const FailureTexts& texts) const;
  Reply<protocol::AreaMetadataJob> start_area_job(const protocol::AreaMetadataRequest& request,
                                                  const FailureTexts& texts) const;
  Reply<protocol::AreaMetadataJob> start_area_job(const platform::json::Value& request,
                                                  const FailureTexts& texts) const;
  Reply<protocol::AreaMetadataJob> update_area_job(std::string_view job_id,
                                                   const protocol::AreaMetadataRequest& request,
                                                   const FailureTexts& texts) const;
  Reply<protocol::AreaMetadataJob> move_area_job(std::string_view job_id, std::uint64_t to_index,
                                                 const FailureTexts& texts) const;
  // POSTs without body or content type.
  Reply<protocol::AreaMetadataJob> cancel_area_job(std::string_view job_id, const FailureTexts& texts) const;
  Reply<protocol::AreaMetadataJob> resume_area_job(std::string_view job_id, const FailureTexts& texts) const;
  // The plan is any JSON, shown as it came.
  std::expected<platform::json::Value, Error> plan_area_tiles(const platform::json::Value& request,
                                                              const FailureTexts& texts) const;

  // Distributed jobs and worker nodes. Pause, resume, create and cancel carry the pairing code.
  Reply<protocol::DistributedJobList> distributed_jobs(std::uint64_t limit, const FailureTexts& texts) const;
  Reply<protocol::DistributedJob> distributed_job(std::string_view job_id, const FailureTexts& texts) const;
  Reply<protocol::DistributedWorkerList> distributed_workers(const FailureTexts& texts) const;
  Reply<protocol::WorkerPausedReply> set_worker_paused(std::string_view node_id, bool paused,
                                                       const FailureTexts& texts) const;
  Reply<protocol::DistributedJob> create_distributed_job(const platform::json::Value& request,
                                                         const FailureTexts& texts) const;
  // The same with the request's compact JSON text already written (see distributed_job_body). Either waits for the
  // reply longer as the request grows: the controller stores a job of a million panoramas for tens of seconds.
  Reply<protocol::DistributedJob> create_distributed_job(std::string request_json, const FailureTexts& texts) const;
  Reply<protocol::DistributedJob> cancel_distributed_job(std::string_view job_id, const FailureTexts& texts) const;

  // The worker protocol. A failure without reply is the transport error under the caller's `context`; a status
  // outside 2xx is "server returned {status}: {body}"; a body that is not the record is "failed to parse server
  // response: {body}" over the reader's error. Paths of heartbeat, lease and result are those the registration
  // gave; each carries the node token.
  //
  // With a 403 "invalid_pairing_code" reply, the error is put under `refused_context` as well.
  std::expected<protocol::RegisterResponse, Error> register_worker(const protocol::RegisterRequest& request,
                                                                   std::string_view context,
                                                                   std::string_view refused_context) const;
  std::expected<protocol::HeartbeatResponse, Error> heartbeat(std::string_view path,
                                                              const protocol::HeartbeatRequest& request,
                                                              const platform::sync::CancelFlag& abort,
                                                              std::string_view context) const;
  std::expected<protocol::LeaseResponse, Error> lease(std::string_view path, const platform::sync::CancelFlag& abort,
                                                      std::string_view context) const;
  // The reply body is not read.
  std::expected<void, Error> submit_result(std::string_view path, const protocol::TaskResult& result,
                                           std::string_view context) const;
  std::expected<void, Error> submit_result(std::string_view path, const platform::json::Value& failure_report,
                                           std::string_view context) const;
  // PUT of one file's bytes; `name` is the file's relative name, sent as one segment (see encode_artifact_name).
  // An upload refused for good (refuses_upload_for_good) fails with the kind `refused` and the controller's own text.
  std::expected<protocol::UploadArtifactResponse, Error> upload_artifact(std::string_view node_id,
                                                                         std::string_view task_id,
                                                                         std::string_view name, std::string bytes,
                                                                         std::chrono::milliseconds total_timeout,
                                                                         std::string_view context) const;

 private:
  std::string url(std::string_view path) const;
  // `total_timeout`, when given, replaces the client's for this call.
  std::expected<platform::json::Value, Error> call(std::string method, std::string path,
                                                   std::optional<std::string> json_body, bool with_code,
                                                   const FailureTexts& texts,
                                                   std::optional<std::chrono::milliseconds> total_timeout = {}) const;
  template <class V>
  Reply<V> viewed(std::string method, std::string path, std::optional<std::string> json_body, bool with_code,
                  const FailureTexts& texts, std::optional<std::chrono::milliseconds> total_timeout = {}) const {
    auto value =
        call(std::move(method), std::move(path), std::move(json_body), with_code, texts, total_timeout);
    if (!value) return std::unexpected(std::move(value.error()));
    return ControllerReply<V>(std::move(*value));
  }
  std::expected<platform::http::Response, Error> node_post(std::string_view path, std::string body,
                                                           const platform::sync::CancelFlag& abort) const;

  platform::http::Client http_;
  std::string base_url_;
  ControllerCredentials credentials_;
};

// The compact JSON text of the request that creates a distributed job of `panoids` sharing one `payload`, byte for
// byte what the tree {"options", "panoids", "payload"} would write, without building that tree: a million ids cost
// their text once, and each id is let go as soon as it is written.
std::string distributed_job_body(const platform::json::Value& options, std::vector<std::string> panoids,
                                 const platform::json::Value& payload);

// An artifact's name as one URL path segment: every byte but A-Z a-z 0-9 - . _ as %XX (upper-case hex), "/"
// included, so "%2F" marks its sub-folders.
std::string encode_artifact_name(std::string_view name);

// Whether a controller's answer to an upload refuses it for a reason that sending it again cannot change: the
// file's name or size (400, 413), or what stands at its place in the job's folder (409 artifact_path_conflict).
// Not the node's credentials (401, 403), a controller without the route (404, 405), time or load (408, 425, 429,
// 5xx: a busy or unreachable folder, a full disk), nor any other 409: the task went to another worker, the file's
// sub-folder went or another file took its place while it arrived (the controller asks for it again), or the job's
// folder is gone (the controller then fails what the job has left itself). Those leave the task unfinished, for the
// controller to hand it out again.
bool refuses_upload_for_good(const platform::http::Response& reply);

}  // namespace garvik::service
