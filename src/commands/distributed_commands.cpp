/*
 * Commands that ask a controller about its health, pairing, jobs and workers, or tell it to pause
 * a worker or cancel a job. They share one path: check the arguments, normalize the service
 * address, build a client, make the call and return the reply or the first error. Read calls use
 * the probe client without a pairing code, while write calls first settle the code for the address
 * and then use the service client. check_service_status differs in that most failures become part
 * of its result instead of an error.
 */
#include "commands/distributed_commands.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/server_version.h"
#include "platform/json/reader.h"
#include "platform/text/utf8.h"
#include "protocol/controller_views.h"
#include "service/service_client.h"
#include "service/service_url.h"

namespace garvik::commands {

namespace {

// Plain ASCII ranges keep the locale out of it, and bytes of multi-byte characters never pass.
bool is_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Both bounds are inclusive and count bytes.
bool is_id(std::string_view id, std::size_t min, std::size_t max) {
  return id.size() >= min && id.size() <= max && std::all_of(id.begin(), id.end(), is_id_byte);
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The wording of one family of read calls: the status alone, never the body.
constexpr service::FailureTexts job_texts{"Distributed job service is unavailable: {}",
                                          "Distributed job service returned {}.",
                                          "Distributed job response could not be read: {}"};
constexpr service::FailureTexts worker_texts{"Distributed worker service is unavailable: {}",
                                             "Distributed worker service returned {}.",
                                             "Distributed worker response could not be read: {}"};
// Write calls: a POST without body to a controller that may need the pairing code.
constexpr service::FailureTexts write_texts = service::write_call_texts("Distributed worker service is unavailable: {}");

std::expected<service::ControllerClient, Error> read_controller(const std::string& server_url) {
  return service::ControllerClient::over(service::probe_http_client(), service::normalize_service_url(server_url));
}

// The base must already be normalized, because callers use the same text to settle the pairing
// code. An empty code builds a client without one.
std::expected<service::ControllerClient, Error> write_controller(const std::string& base,
                                                                 const std::optional<std::string>& code) {
  return service::ControllerClient::over(service::service_http_client(), base,
                                         {.pairing_code = code, .node_token = {}});
}

// The steady clock does not jump when the system time is changed. Fractions are dropped, so 1.9 ms
// counts as 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// A service that fails its checks is still an answer for the caller, so it is reported as a result
// with one warning. health_ok tells whether the health check had passed before the failure; fields
// not set here keep their defaults.
protocol::ServiceCheckResult unreachable_result(std::uint64_t latency, std::string message, std::string warning,
                                      bool health_ok) {
  protocol::ServiceCheckResult result;
  result.health_ok = health_ok;
  result.latency_ms = latency;
  result.message = std::move(message);
  result.warnings = {std::move(warning)};
  return result;
}

}  // namespace

// No limit means 20, 0 becomes 1 and 200 becomes 50. The cut to 32 bits comes before the clamp, so
// 4294967301 (2^32 + 5) asks for 5 jobs; clamping first would give 50.
std::uint32_t distributed_jobs_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return 20;
  const auto low = static_cast<std::uint32_t>(*limit);  // the dispatcher passes on the low 32 bits
  return std::clamp<std::uint32_t>(low, 1, 50);
}

// Health is asked first and the version only after it passed. Two failures end in an error: an
// address no client can be built for, and a successful version reply whose body cannot be read.
// The other failures return a result with the stage reached.
std::expected<protocol::ServiceCheckResult, Error> check_service_status(const ServerUrlArgs& args) {
  const auto started = std::chrono::steady_clock::now();
  auto controller = read_controller(args.server_url);
  if (!controller) return std::unexpected(std::move(controller.error()));

  auto health = controller->health();
  std::uint64_t latency = elapsed_ms(started);
  constexpr std::string_view health_warning = "The configured backend did not pass health check.";
  // An error here means the call itself failed; false below means the call worked but the service
  // did not pass.
  if (!health) {
    return unreachable_result(latency, fmt::format("Service unavailable: {}", health.error().message()),
                              std::string(health_warning), false);
  }
  if (!*health) {
    return unreachable_result(latency, "Service health check failed.", std::string(health_warning), false);
  }

  auto version = controller->version();
  // Measured again from the same start, so the latency now covers both calls and not just the
  // version request.
  latency = elapsed_ms(started);
  if (!version) {
    return unreachable_result(latency, "Service is reachable, but version endpoint is unavailable.",
                              "Backend is missing /version; it may be an older service.", true);
  }
  // A reply with an error status still arrives as a value, so the status has to be tested before
  // the body is read.
  if (!is_success(version->status)) {
    return unreachable_result(
        latency, fmt::format("Service version check returned {}.", service::controller_status_text(version->status)),
        "Backend version could not be verified.", true);
  }
  auto record = core::read_server_version_response_text(version->text());
  if (!record) {
    return std::unexpected(
        Error(fmt::format("Service version response could not be read: {}", record.error().message())));
  }

  protocol::ServiceCheckResult result;
  result.health_ok = true;
  result.version_ok = true;
  result.latency_ms = latency;
  // Fields the service leaves out become empty texts or lists, so an incomplete version reply
  // still counts as verified.
  result.name = record->name.value_or("");
  result.version = record->version.value_or("");
  result.build_id = record->build_id.value_or("");
  result.started_at_millis = record->started_at_millis;
  result.features = record->features.value_or(std::vector<std::string>{});
  if (record->area_metadata) {
    result.area_metadata_concurrency = record->area_metadata->concurrency;
    result.area_metadata_fetch_timeout_ms = record->area_metadata->fetch_timeout_ms;
    result.area_metadata_strategies = record->area_metadata->strategies.value_or(std::vector<std::string>{});
  }
  // This call sees nothing but the result, so the features and area metadata must be filled in
  // before it, and the support flags are read only after it.
  protocol::set_supported_features(result);
  if (!result.area_metadata_supported) result.warnings.emplace_back("Backend does not advertise area metadata support.");
  if (!result.area_jobs_supported) result.warnings.emplace_back("Backend does not support background area jobs yet.");
  // Area metadata support alone decides ok; missing background jobs only add a warning. The
  // message says reachable in either case.
  result.ok = result.area_metadata_supported;
  result.message = "Service is reachable.";
  return result;
}

// The code's form is checked before a client is built. The answer has three shapes: accepted,
// refused with the controller's wording, or an error when the question could not be settled.
std::expected<protocol::PairingCheck, Error> check_controller_pairing(const PairingCheckArgs& args) {
  auto code = service::validate_pairing_code(args.pairing_code);
  if (!code) return std::unexpected(std::move(code.error()));
  auto controller = read_controller(args.server_url);
  if (!controller) return std::unexpected(std::move(controller.error()));
  auto connected = controller->connect(*code);
  if (connected) return protocol::PairingCheck{.accepted = true, .refusal = std::nullopt};
  // Only a refusal says something about the code. Other failures stay errors, so an unreachable
  // controller is not mistaken for a wrong code.
  if (!connected.error().is(Error::Kind::refused)) return std::unexpected(std::move(connected.error()));
  return protocol::PairingCheck{.accepted = false, .refusal = connected.error().message()};
}

std::expected<json::Value, Error> get_distributed_job(const DistributedJobArgs& args) {
  // The trimmed view points into args, which outlives the call. The id is checked before any
  // client is built, so a malformed one causes no request.
  const std::string_view id = platform::text::trim(args.job_id);
  if (!is_id(id, 4, 96)) return std::unexpected(Error("Distributed job id is invalid."));
  auto controller = read_controller(args.server_url);
  if (!controller) return std::unexpected(std::move(controller.error()));
  return service::passed_on(controller->distributed_job(id, job_texts));
}

std::expected<json::Value, Error> get_distributed_jobs(const DistributedJobsArgs& args) {
  auto controller = read_controller(args.server_url);
  if (!controller) return std::unexpected(std::move(controller.error()));
  return service::passed_on(controller->distributed_jobs(distributed_jobs_limit(args.limit), job_texts));
}

// Keeps the reply typed; get_distributed_workers below turns the same reply into JSON.
std::expected<service::ControllerReply<protocol::DistributedWorkerList>, Error> read_distributed_workers(
    const ServerUrlArgs& args) {
  auto controller = read_controller(args.server_url);
  if (!controller) return std::unexpected(std::move(controller.error()));
  return controller->distributed_workers(worker_texts);
}

std::expected<json::Value, Error> get_distributed_workers(const ServerUrlArgs& args) {
  return service::passed_on(read_distributed_workers(args));
}

std::expected<json::Value, Error> set_distributed_worker_paused(const WorkerPausedArgs& args) {
  const std::string base = service::normalize_service_url(args.server_url);
  // The pairing code is settled before the node id is looked at, so when both are bad the pairing
  // error is the one reported.
  auto code = service::pairing_for_write_call(base, args.pairing_code);
  if (!code) return std::unexpected(std::move(code.error()));
  const std::string_view node = platform::text::trim(args.node_id);
  // The prefix takes 5 bytes and the rest 3 to 80, so "node_abc" passes and "node_ab" does not.
  // The prefix test comes first, which keeps substr(5) within the text.
  if (!node.starts_with("node_") || !is_id(node.substr(5), 3, 80)) {
    return std::unexpected(Error("Distributed worker node id is invalid."));
  }
  auto controller = write_controller(base, *code);
  if (!controller) return std::unexpected(std::move(controller.error()));
  return service::passed_on(controller->set_worker_paused(node, args.paused, write_texts));
}

std::expected<json::Value, Error> cancel_session_distributed_download(const CancelSessionArgs& args) {
  // The id is taken as it stands, without trimming: a surrounding space is not an id byte and
  // makes it invalid. This check precedes the pairing step, unlike in
  // set_distributed_worker_paused.
  if (!is_id(args.job_id, 4, 96)) return std::unexpected(Error("下载任务编号无效"));
  const std::string base = service::normalize_service_url(args.server_url);
  auto code = service::pairing_for_write_call(base, args.pairing_code);
  if (!code) return std::unexpected(std::move(code.error()));
  auto controller = write_controller(base, *code);
  if (!controller) return std::unexpected(std::move(controller.error()));
  return service::passed_on(controller->cancel_distributed_job(args.job_id, write_texts));
}

// Handlers that return ready JSON are listed with passthrough and the type of their reply; those
// returning records use command. The table is static because the returned span only points to it.
std::span<const Command> distributed_commands() {
  static constexpr Command table[] = {
      command<check_service_status>("check_service_status"),
      command<check_controller_pairing>("check_controller_pairing"),
      passthrough<get_distributed_job, protocol::DistributedJob>("get_distributed_job"),
      passthrough<get_distributed_jobs, protocol::DistributedJobList>("get_distributed_jobs"),
      passthrough<get_distributed_workers, protocol::DistributedWorkerList>("get_distributed_workers"),
      passthrough<set_distributed_worker_paused, protocol::WorkerPausedReply>("set_distributed_worker_paused"),
      command<create_session_distributed_download>("create_session_distributed_download"),
      passthrough<cancel_session_distributed_download, protocol::DistributedJob>("cancel_session_distributed_download"),
  };
  return table;
}

}  // namespace garvik::commands
