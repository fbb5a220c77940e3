/*
 * Talks to a controller over HTTP and turns its replies into JSON, typed records or worded errors.
 * Calls made for commands go through call, which adds the pairing code where asked and hands the
 * reply to read_controller_reply with the caller's FailureTexts. The worker protocol goes through
 * node_post, which adds the node token, and its replies are read by check_node_reply or
 * read_node_reply. The health, version, connect, channel probe and upload calls build and send
 * their own requests because they treat the reply differently. Methods of the client are const and
 * share its base URL, credentials and HTTP client.
 */
#include "service/service_client.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/http/reason_phrase.h"
#include "platform/http/url.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"
#include "service/area_service.h"
#include "service/service_url.h"

namespace garvik::service {

namespace {

namespace http = platform::http;
namespace json = platform::json;
using namespace std::chrono_literals;

// Far above any error text a controller means to show, far below what would flood a reply.
constexpr std::size_t shown_body_limit = 4096;
// The mask has a fixed length, so it does not give away how long the code is.
constexpr std::string_view pairing_mask = "********";

// These paths start at the service root; ControllerClient::url puts the base URL in front.
constexpr std::string_view health_path = "/health";
constexpr std::string_view version_path = "/version";
constexpr std::string_view connect_path = "/v1/distributed/connect";
constexpr std::string_view area_jobs_path = "/v1/area/jobs";
constexpr std::string_view area_tiles_plan_path = "/v1/area/tiles/plan";
constexpr std::string_view distributed_jobs_path = "/v1/distributed/jobs";
constexpr std::string_view distributed_workers_path = "/v1/distributed/workers";
constexpr std::string_view register_path = "/v1/distributed/workers/register";

// Without a proxy the requests go straight to the controller, whatever proxy the environment
// names. The total is the limit for requests that do not bring their own total_timeout.
std::expected<http::Client, Error> build(std::chrono::milliseconds total) {
  http::ClientOptions options;
  options.proxy = http::Proxy::none();
  options.total_timeout = total;
  return http::Client::build(options);
}

// Both ends count, so 200 and 299 succeed; a redirect such as 302 is a failure here.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A caller's wording filled in; the pattern was checked against these argument kinds where it was written.
std::string worded(fmt::format_string<std::string> pattern, std::string text) {
  // make_format_args keeps references, so the text has to be a named parameter that lives until
  // vformat returns.
  return fmt::vformat(fmt::string_view(pattern), fmt::make_format_args(text));
}

// The first placeholder takes the status and the second the body: "got {}: {}" with "404 Not
// Found" and "x" gives "got 404 Not Found: x".
std::string worded(fmt::format_string<std::string, std::string> pattern, std::string status, std::string body) {
  return fmt::vformat(fmt::string_view(pattern), fmt::make_format_args(status, body));
}

// The base is left empty because call puts the base URL in front itself. The id is encoded as one
// segment, while rest is passed as it stands and may therefore carry a query, as area_result does.
std::string area_job_path(std::string_view job_id, std::string_view rest = "") {
  return area_job_url("", http::encode_path_segment(job_id), rest);
}

// The id j1 with the rest "/cancel" gives /v1/distributed/jobs/j1/cancel. The rest is not encoded,
// so it must already be valid in a URL.
std::string distributed_job_path(std::string_view job_id, std::string_view rest = "") {
  return fmt::format("{}/{}{}", distributed_jobs_path, http::encode_path_segment(job_id), rest);
}

// The controller's answer to a wrong code: 403 with the error "invalid_pairing_code".
bool refuses_pairing_code(const http::Response& reply) {
  if (reply.status != 403) return false;
  // The false turns parse exceptions off: text that is not JSON gives a discarded value, which is
  // no object and so falls through to false.
  const auto body = nlohmann::json::parse(reply.text(), nullptr, false);
  return body.is_object() && body.value("error", nlohmann::json()) == "invalid_pairing_code";
}

// The controller's name for what went wrong: the "error" of its JSON reply; empty when there is none.
std::string error_code(const http::Response& reply) {
  const auto body = nlohmann::json::parse(reply.text(), nullptr, false);
  // The type is tested before get, which would throw for an "error" that is a number or an object.
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return {};
  return body["error"].get<std::string>();
}

// The controller's words for what went wrong: the non-empty "message" of its JSON reply.
std::optional<std::string> reply_message(const http::Response& reply) {
  const auto body = nlohmann::json::parse(reply.text(), nullptr, false);
  if (!body.is_object() || !body.contains("message") || !body["message"].is_string()) return std::nullopt;
  std::string message = body["message"].get<std::string>();
  // An empty message counts as none, so refusal_text falls back to the status and body instead of
  // showing a blank error.
  if (message.empty()) return std::nullopt;
  return message;
}

// What a refusal says in the controller's words: its reply's "message", else its status and body.
std::string refusal_text(const http::Response& reply) {
  if (auto message = reply_message(reply)) return std::move(*message);
  // No pairing code is given, so nothing is masked, but the length limit of shown_reply_body still
  // applies.
  return fmt::format("server returned {}: {}", controller_status_text(reply.status), shown_reply_body(reply.text(), {}));
}

// The worker protocol's reading of a reply without a record: success for 2xx.
std::expected<void, Error> check_node_reply(const std::expected<http::Response, Error>& sent,
                                            std::string_view context) {
  // The context goes onto a failed send alone; a reply with a bad status is described by that
  // status and its body.
  if (!sent) return std::unexpected(sent.error().context(std::string(context)));
  if (is_success(sent->status)) return {};
  return std::unexpected(Error(fmt::format("server returned {}: {}", controller_status_text(sent->status), sent->text())));
}

// The worker protocol's reading of a reply as a record.
template <class T>
std::expected<T, Error> read_node_reply(const std::expected<http::Response, Error>& sent, std::string_view context) {
  // The status is judged before the body is parsed, so a 500 with a well-formed JSON body still
  // ends as an error and not as a record.
  if (auto ok = check_node_reply(sent, context); !ok) return std::unexpected(std::move(ok.error()));
  const std::string text = sent->text();
  auto record = protocol::read_reply<T>(text);
  // The received text goes into the error, since the parser's message alone would not show what
  // the controller sent.
  if (!record) return std::unexpected(std::move(record.error()).context("failed to parse server response: " + text));
  return record;
}

}  // namespace

// Ten seconds cover a whole exchange by default; creating and cancelling distributed jobs pass
// longer limits of their own.
std::expected<http::Client, Error> service_http_client() {
  auto client = build(10s);
  if (!client) return std::unexpected(Error(fmt::format("Failed to build service HTTP client: {}", client.error().message())));
  return client;
}

// Waits six seconds at most by default, and passes a build failure on without the wording
// service_http_client adds.
std::expected<http::Client, Error> probe_http_client() { return build(6s); }

// Gives "404 Not Found" for 404, and "599 <unknown status code>" for a number that has no phrase.
std::string controller_status_text(std::uint16_t status) {
  const std::string_view phrase = http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

// Makes a body fit to show in three steps whose order matters: bytes become valid UTF-8, then the
// code is masked, then the text is cut. Cutting before masking could split a code at the limit and
// leave its first part readable. A missing or empty code skips the masking; an empty one would
// otherwise match at every position.
std::string shown_reply_body(std::string_view body, const std::optional<std::string>& pairing_code) {
  std::string text = platform::text::to_valid_utf8(body);
  if (pairing_code && !pairing_code->empty()) {
    for (auto at = text.find(*pairing_code); at != std::string::npos; at = text.find(*pairing_code, at)) {
      text.replace(at, pairing_code->size(), pairing_mask);
      // The search goes on behind the mask. A code such as "*" would otherwise be found again
      // inside the mask just written, and the loop would not end.
      at += pairing_mask.size();
    }
  }
  if (text.size() > shown_body_limit) {
    // The cut may fall inside a character. If a three-byte character fills bytes 4095 to 4097,
    // byte 4096 is a continuation byte, so the cut steps back to 4095 and that character is left
    // out whole.
    std::size_t cut = shown_body_limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
    // The number shown is the size of the body as received, which can differ from the length of
    // the repaired and masked text.
    text = fmt::format("{}… ({} bytes)", text.substr(0, cut), body.size());
  }
  return text;
}

// Sorts a reply into three outcomes: a status outside 2xx becomes an error in the "returned"
// wording, a body that is not JSON one in the "unreadable" wording, and the rest is the parsed
// value. A failed send is not handled here; call words that before it gets this far.
std::expected<json::Value, Error> read_controller_reply(const http::Response& response, const FailureTexts& texts,
                                                        const std::optional<std::string>& pairing_code) {
  if (!is_success(response.status)) {
    // With refusal_as_message, a 4xx reply that carries a message is reported in those words
    // alone. A 5xx reply, or a 4xx without a message, goes on to the wording with status and body.
    if (texts.refusal_as_message && response.status >= 400 && response.status <= 499) {
      if (auto message = reply_message(response)) return std::unexpected(Error(shown_reply_body(*message, pairing_code)));
    }
    // The as_received switch takes status and body straight from the HTTP layer; without it both
    // pass through the display helpers above.
    const std::string status = texts.as_received ? http::status_text(response.status)
                                                 : controller_status_text(response.status);
    const std::string body = texts.as_received ? response.text() : shown_reply_body(response.text(), pairing_code);
    return std::unexpected(Error(worded(texts.returned, status, body)));
  }
  auto value = texts.as_received ? json::parse_value(response.body) : json::parse_value(response.text());
  if (!value) return std::unexpected(Error(worded(texts.unreadable, value.error().message())));
  return value;
}

std::expected<json::Value, Error> read_service_reply(const http::Response& response,
                                                     const std::optional<std::string>& pairing_code) {
  return read_controller_reply(response, write_call_texts(""), pairing_code);
}

// Stands in where a send needs a flag but the caller offers no way to cancel. Being static, it
// outlives every request that refers to it, and being const, it cannot be raised through this
// reference.
const platform::sync::CancelFlag& never_cancelled() {
  static const platform::sync::CancelFlag flag;
  return flag;
}

ControllerClient::ControllerClient(http::Client http, std::string base_url, ControllerCredentials credentials)
    : http_(std::move(http)), base_url_(std::move(base_url)), credentials_(std::move(credentials)) {}

// Takes the outcome of building an HTTP client, so the result of service_http_client can be passed
// in directly. A failed build comes back as the error, and no ControllerClient is made.
std::expected<ControllerClient, Error> ControllerClient::over(std::expected<http::Client, Error> http,
                                                              std::string base_url, ControllerCredentials credentials) {
  if (!http) return std::unexpected(std::move(http.error()));
  return ControllerClient(std::move(*http), std::move(base_url), std::move(credentials));
}

std::string ControllerClient::url(std::string_view path) const { return join_service_url(base_url_, path); }

// The common path of the command calls. A body brings its Content-Type with it; a call without one
// sends neither. The method, path and body are moved from, so they are used up here.
std::expected<json::Value, Error> ControllerClient::call(std::string method, std::string path,
                                               std::optional<std::string> json_body, bool with_code,
                                               const FailureTexts& texts,
                                               std::optional<std::chrono::milliseconds> total_timeout) const {
  http::Request request;
  request.method = std::move(method);
  request.url = url(path);
  // Left empty, this keeps the time limit the HTTP client was built with.
  request.total_timeout = total_timeout;
  if (json_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(*json_body);
  }
  // One value decides both the header and the masking: a call made without the code has none to
  // hide in the reply. An empty code is not sent as a header.
  const std::optional<std::string> code = with_code ? credentials_.pairing_code : std::nullopt;
  if (code && !code->empty()) request.headers.push_back({std::string(pairing_header), *code});
  auto reply = http_.send(request, never_cancelled());
  if (!reply) return std::unexpected(Error(worded(texts.unavailable, reply.error().message())));
  return read_controller_reply(*reply, texts, code);
}

// Separates an unhealthy controller from an unreachable one: a 503 gives the value false, while a
// failed connection gives an error.
std::expected<bool, Error> ControllerClient::health() const {
  auto reply = http_.send(http::Request::get(url(health_path)), never_cancelled());
  if (!reply) return std::unexpected(std::move(reply.error()));
  return is_success(reply->status);
}

// Hands back the reply whatever its status, so a 404 is a value here and the caller has to look at
// the status itself.
std::expected<http::Response, Error> ControllerClient::version() const {
  return http_.send(http::Request::get(url(version_path)), never_cancelled());
}

// Folds a failed send, a status outside 2xx, text that is not JSON and JSON that is no object into
// one empty result, for callers that do not need the reason.
std::optional<protocol::ControllerVersionView> ControllerClient::version_view() const {
  auto reply = version();
  if (!reply || !is_success(reply->status)) return std::nullopt;
  auto body = json::parse_value(reply->text());
  if (!body || !body->is_object()) return std::nullopt;
  return json::read_tolerant<protocol::ControllerVersionView>(*body);
}

// Offers a pairing code to the controller and reports its name, protocol version and reply time.
// The code travels in the JSON body, not in the pairing header that call uses, and the one in the
// client's credentials is not consulted.
std::expected<ControllerConnection, Error> ControllerClient::connect(std::string_view pairing_code) const {
  const auto started = std::chrono::steady_clock::now();
  http::Request request;
  request.method = "POST";
  request.url = url(connect_path);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::Value{{"pairingCode", std::string(pairing_code)}}.dump();
  auto reply = http_.send(request, never_cancelled());
  if (!reply) return std::unexpected(Error(fmt::format("Controller is unavailable: {}", reply.error().message())));
  // Taken before the body is parsed, so parsing does not count. The cast drops fractions: 12.9 ms
  // becomes 12. The steady clock keeps a change of system time out of the result.
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  // Parsed before the status is looked at, because a rejection gives its reason in the body. An
  // error page that is not JSON is thus reported as unreadable, even when its status is a 502.
  auto body = json::parse_value(reply->text());
  if (!body) {
    return std::unexpected(Error(fmt::format("Controller response could not be read: {}", body.error().message())));
  }
  if (!is_success(reply->status)) {
    // Stands as the reason when the reply has no "error" text. The refused kind set below lets a
    // caller tell a rejection from a controller that is down or unreadable.
    std::string reason = "connection_rejected";
    if (body->is_object()) {
      if (auto error = body->find("error"); error != body->end() && error->is_string()) reason = *error;
    }
    return std::unexpected(Error(fmt::format("Controller rejected this connection: {}",
                                             shown_reply_body(reason, std::string(pairing_code))),
                                 Error::Kind::refused));
  }
  // Asks contains first because at throws for a missing path. A value of another type counts as
  // missing, so a protocolVersion of 2 written as a number gives an empty version.
  const auto text_at = [&](const char* pointer) -> std::optional<std::string> {
    const auto path = json::Value::json_pointer(pointer);
    if (!body->contains(path)) return std::nullopt;
    const auto& value = body->at(path);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  };
  return ControllerConnection{.name = text_at("/controller/name").value_or("Garvik Controller"),
                              .protocol_version = text_at("/controller/protocolVersion").value_or(""),
                              .latency_ms = static_cast<std::uint64_t>(latency.count())};
}

// Returns how many body bytes arrived and does not compare them with probe.bytes; that check is
// the caller's.
std::expected<std::size_t, Error> ControllerClient::channel_probe(const ChannelProbe& probe,
                                                                  const FailureTexts& texts) const {
  auto request = http::Request::get(
      url(fmt::format("/v1/distributed/channel-probe?bytes={}&sample={}", probe.bytes, probe.sample)));
  // Size and time limits come from the probe, so they apply to this one request and leave the
  // client's settings alone.
  request.max_body_bytes = probe.max_body_bytes;
  request.total_timeout = probe.total_timeout;
  auto reply = http_.send(request, never_cancelled());
  if (!reply) {
    const std::string& text = reply.error().message();
    // A body over the limit means that the controller did answer, so it is worded as unreadable
    // and not as unavailable.
    if (reply.error().is(Error::Kind::too_large)) {
      return std::unexpected(Error(worded(texts.unreadable, text)));
    }
    return std::unexpected(Error(worded(texts.unavailable, text)));
  }
  if (!is_success(reply->status)) {
    return std::unexpected(Error(
        worded(texts.returned, controller_status_text(reply->status), shown_reply_body(reply->text(), std::nullopt))));
  }
  return reply->body.size();
}

// The area calls pass false where call takes with_code, as do the calls that read distributed jobs
// and workers. Those that change a distributed job or pause a worker pass true.
ControllerClient::Reply<protocol::AreaMetadataJobList> ControllerClient::area_jobs(const FailureTexts& texts) const {
  return viewed<protocol::AreaMetadataJobList>("GET", std::string(area_jobs_path), std::nullopt, false, texts);
}

ControllerClient::Reply<protocol::AreaMetadataJob> ControllerClient::area_job(std::string_view job_id,
                                                                              const FailureTexts& texts) const {
  return viewed<protocol::AreaMetadataJob>("GET", area_job_path(job_id), std::nullopt, false, texts);
}

// Both views are read into the same counts record; preview changes nothing but the query of the
// request.
ControllerClient::Reply<protocol::AreaResultCounts> ControllerClient::area_result(std::string_view job_id, bool preview,
                                                                                  const FailureTexts& texts) const {
  return viewed<protocol::AreaResultCounts>("GET", area_job_path(job_id, preview ? "/result?view=preview" : "/result"),
                                            std::nullopt, false, texts);
}

ControllerClient::Reply<protocol::AreaMetadataJob> ControllerClient::start_area_job(
    const protocol::AreaMetadataRequest& request, const FailureTexts& texts) const {
  return viewed<protocol::AreaMetadataJob>("POST", std::string(area_jobs_path),
                                           protocol::write_area_metadata_request_text(request), false, texts);
}

// Sends the caller's JSON tree as it stands, without a passage through AreaMetadataRequest that
// could drop members the type does not know.
ControllerClient::Reply<protocol::AreaMetadataJob> ControllerClient::start_area_job(const json::Value& request,
                                                                                    const FailureTexts& texts) const {
  return viewed<protocol::AreaMetadataJob>("POST", std::string(area_jobs_path), json::write_compact(request), false,
                                           texts);
}

ControllerClient::Reply<protocol::AreaMetadataJob> ControllerClient::update_area_job(
    std::string_view job_id, const protocol::AreaMetadataRequest& request, const FailureTexts& texts) const {
  return viewed<protocol::AreaMetadataJob>("PATCH", area_job_path(job_id),
                                           protocol::write_area_metadata_request_text(request), false, texts);
}

// Doubled braces are how fmt writes a literal brace: an index of 3 gives {"toIndex":3}.
ControllerClient::Reply<protocol::AreaMetadataJob> ControllerClient::move_area_job(std::string_view job_id,
                                                                                   std::uint64_t to_index,
                                                                                   const FailureTexts& texts) const {
  return viewed<protocol::AreaMetadataJob>("POST", area_job_path(job_id, "/move"),
                                           fmt::format("{{\"toIndex\":{}}}", to_index), false, texts);
}

ControllerClient::Reply<protocol::AreaMetadataJob> ControllerClient::cancel_area_job(std::string_view job_id,
                                                                                     const FailureTexts& texts) const {
  return viewed<protocol::AreaMetadataJob>("POST", area_job_path(job_id, "/cancel"), std::nullopt, false, texts);
}

ControllerClient::Reply<protocol::AreaMetadataJob> ControllerClient::resume_area_job(std::string_view job_id,
                                                                                     const FailureTexts& texts) const {
  return viewed<protocol::AreaMetadataJob>("POST", area_job_path(job_id, "/resume"), std::nullopt, false, texts);
}

// Returns the plain JSON tree, so the caller has to check the members it reads.
std::expected<json::Value, Error> ControllerClient::plan_area_tiles(const json::Value& request,
                                                                    const FailureTexts& texts) const {
  return call("POST", std::string(area_tiles_plan_path), json::write_compact(request), false, texts);
}

// A limit of 20 asks for /v1/distributed/jobs?limit=20.
ControllerClient::Reply<protocol::DistributedJobList> ControllerClient::distributed_jobs(
    std::uint64_t limit, const FailureTexts& texts) const {
  return viewed<protocol::DistributedJobList>("GET", fmt::format("{}?limit={}", distributed_jobs_path, limit),
                                              std::nullopt, false, texts);
}

ControllerClient::Reply<protocol::DistributedJob> ControllerClient::distributed_job(std::string_view job_id,
                                                                                    const FailureTexts& texts) const {
  return viewed<protocol::DistributedJob>("GET", distributed_job_path(job_id), std::nullopt, false, texts);
}

ControllerClient::Reply<protocol::DistributedWorkerList> ControllerClient::distributed_workers(
    const FailureTexts& texts) const {
  return viewed<protocol::DistributedWorkerList>("GET", std::string(distributed_workers_path), std::nullopt, false,
                                                 texts);
}

// The wanted state is part of the path: true posts to the node's /pause, false to its /resume, and
// neither has a body.
ControllerClient::Reply<protocol::WorkerPausedReply> ControllerClient::set_worker_paused(
    std::string_view node_id, bool paused, const FailureTexts& texts) const {
  return viewed<protocol::WorkerPausedReply>(
      "POST",
      fmt::format("{}/{}/{}", distributed_workers_path, http::encode_path_segment(node_id),
                  paused ? "pause" : "resume"),
      std::nullopt, true, texts);
}

// Turns the tree into text first, since the other overload works out its time limit from the
// length of that text.
ControllerClient::Reply<protocol::DistributedJob> ControllerClient::create_distributed_job(
    const json::Value& request, const FailureTexts& texts) const {
  return create_distributed_job(json::write_compact(request), texts);
}

// The division drops the remainder: 99,999 bytes add nothing and 250,000 bytes add 2 seconds, 12
// in all. The size must be read before the text is moved into the call, which leaves it
// unspecified.
ControllerClient::Reply<protocol::DistributedJob> ControllerClient::create_distributed_job(
    std::string request_json, const FailureTexts& texts) const {
  // The usual wait, and a second more for every 100 kB the controller reads and stores (a million panoramas, some
  // 26 MB, get four and a half minutes).
  const auto wait = 10s + std::chrono::seconds(request_json.size() / 100'000);
  return viewed<protocol::DistributedJob>("POST", std::string(distributed_jobs_path), std::move(request_json), true,
                                          texts, wait);
}

ControllerClient::Reply<protocol::DistributedJob> ControllerClient::cancel_distributed_job(
    std::string_view job_id, const FailureTexts& texts) const {
  // The controller answers once every task of the job is cancelled, which takes seconds for a million.
  return viewed<protocol::DistributedJob>("POST", distributed_job_path(job_id, "/cancel"), std::nullopt, true, texts,
                                          60s);
}

// The common send of the worker protocol. It returns the raw reply, so register_worker can look at
// it a second time, and it takes an abort flag that lets heartbeat and lease be broken off while
// they wait.
std::expected<http::Response, Error> ControllerClient::node_post(std::string_view path, std::string body,
                                                                 const platform::sync::CancelFlag& abort) const {
  http::Request request;
  request.method = "POST";
  request.url = url(path);
  request.body = std::move(body);
  // With an empty token the header is left out altogether, not sent without a value.
  if (!credentials_.node_token.empty()) {
    request.headers.push_back({std::string(node_token_header), credentials_.node_token});
  }
  request.headers.push_back({"content-type", "application/json"});
  return http_.send(request, abort);
}

std::expected<protocol::RegisterResponse, Error> ControllerClient::register_worker(
    const protocol::RegisterRequest& request, std::string_view context, std::string_view refused_context) const {
  // The raw reply is kept because the error from read_node_reply no longer tells a wrong pairing
  // code from other failures. Just that one case gets refused_context on top; a failed send has no
  // reply to look at, hence the test of sent before it is used.
  const auto sent = node_post(register_path, json::write_compact(request), never_cancelled());
  auto reply = read_node_reply<protocol::RegisterResponse>(sent, context);
  if (!reply && sent && refuses_pairing_code(*sent)) {
    return std::unexpected(std::move(reply.error()).context(std::string(refused_context)));
  }
  return reply;
}

// The path comes from the caller and is joined to the base URL as it stands, so ids inside it must
// already be encoded. The same holds for lease and submit_result.
std::expected<protocol::HeartbeatResponse, Error> ControllerClient::heartbeat(std::string_view path,
                                                                              const protocol::HeartbeatRequest& request,
                                                                              const platform::sync::CancelFlag& abort,
                                                                              std::string_view context) const {
  return read_node_reply<protocol::HeartbeatResponse>(node_post(path, json::write_compact(request), abort), context);
}

std::expected<protocol::LeaseResponse, Error> ControllerClient::lease(std::string_view path,
                                                                      const platform::sync::CancelFlag& abort,
                                                                      std::string_view context) const {
  // The request has nothing to say, but it is declared as JSON, so an empty object is sent instead
  // of an empty body.
  return read_node_reply<protocol::LeaseResponse>(node_post(path, "{}", abort), context);
}

// Has no abort parameter: once begun, the report ends by success, failure or timeout. The body of
// a 2xx reply is not read.
std::expected<void, Error> ControllerClient::submit_result(std::string_view path, const protocol::TaskResult& result,
                                                           std::string_view context) const {
  return check_node_reply(node_post(path, json::write_compact(result), never_cancelled()), context);
}

// Takes a report that is already a JSON tree, for failures that are not described by a TaskResult.
std::expected<void, Error> ControllerClient::submit_result(std::string_view path, const json::Value& failure_report,
                                                           std::string_view context) const {
  return check_node_reply(node_post(path, json::write_compact(failure_report), never_cancelled()), context);
}

// Sends the raw bytes of one artifact as a PUT. They are moved into the request, so a caller that
// may have to send them again must keep a copy. The limit is given per call because the time
// needed grows with the size.
std::expected<protocol::UploadArtifactResponse, Error> ControllerClient::upload_artifact(
    std::string_view node_id, std::string_view task_id, std::string_view name, std::string bytes,
    std::chrono::milliseconds total_timeout, std::string_view context) const {
  http::Request request;
  request.method = "PUT";
  request.url =
      url(fmt::format("{}/{}/tasks/{}/artifacts/{}", distributed_workers_path, http::encode_path_segment(node_id),
                      http::encode_path_segment(task_id), encode_artifact_name(name)));
  request.body = std::move(bytes);
  request.total_timeout = total_timeout;
  request.headers.push_back({std::string(node_token_header), credentials_.node_token});
  request.headers.push_back({"content-type", "application/octet-stream"});
  const auto sent = http_.send(request, never_cancelled());
  // Tested before the general reading so that a final refusal carries the refused kind. Other
  // failures come back from read_node_reply without it, which is how a caller knows that another
  // try may help.
  if (sent && refuses_upload_for_good(*sent)) {
    return std::unexpected(Error(refusal_text(*sent), Error::Kind::refused));
  }
  return read_node_reply<protocol::UploadArtifactResponse>(sent, context);
}

// True when sending the same upload again cannot help. Statuses outside 4xx give false, so a 503
// may be tried again. A 409 is final just for the error "artifact_path_conflict"; with another
// error, or none, it may pass.
bool refuses_upload_for_good(const http::Response& reply) {
  const std::uint16_t status = reply.status;
  if (status < 400 || status > 499) return false;
  if (status == 409) return error_code(reply) == "artifact_path_conflict";
  // Refusals that can pass without a change to the upload itself, such as 408 or 429. A 4xx not
  // listed here, like 400 or 413, is final. The array size must follow the list: too small does
  // not compile, too large adds zeros.
  constexpr std::array<std::uint16_t, 9> passing = {401, 403, 404, 405, 407, 408, 421, 425, 429};
  return std::ranges::find(passing, status) == passing.end();
}

// Builds the request text directly, so a long id list never has to exist as a JSON tree. For empty
// objects and the ids a and b the result is {"options":{},"panoids":["a","b"],"payload":{}}. The
// ids are taken by value and used up, so callers should move the list in.
std::string distributed_job_body(const json::Value& options, std::vector<std::string> panoids,
                                 const json::Value& payload) {
  // The members in the byte order of their keys, as a written tree has them.
  std::string head = R"({"options":)" + json::write_compact(options) + R"(,"panoids":[)";
  const std::string tail = R"(],"payload":)" + json::write_compact(payload) + "}";
  std::size_t size = head.size() + tail.size();
  // The 3 stands for two quotes and a comma. The ids a and b count as 8 bytes where 7 are written,
  // as the last has no comma. Ids that need escapes take more, and the string then grows by
  // itself.
  for (const auto& id : panoids) size += id.size() + 3;
  std::string body = std::move(head);
  body.reserve(size);
  for (std::size_t i = 0; i < panoids.size(); ++i) {
    if (i > 0) body += ',';
    json::append_quoted(body, panoids[i]);
    // Swapping with an empty string frees the id's buffer at once, which clear would not promise.
    // The memory held by the ids thus shrinks while the body fills up.
    std::string().swap(panoids[i]);
  }
  body += tail;
  return body;
}

// Percent-encodes every byte except ASCII letters, digits, '-', '.' and '_', so a name stays one
// path segment: "x/y z.png" becomes "x%2Fy%20z.png". A '%' is encoded too, so a name must not be
// encoded beforehand.
std::string encode_artifact_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    // A plain char may be signed, and a byte above 127 would then be formatted as a negative
    // number. As unsigned, the two UTF-8 bytes of "é" give %C3%A9.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

}  // namespace garvik::service
