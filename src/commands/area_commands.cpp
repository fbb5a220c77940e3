/*
 * Carries out the area commands, either as a local export or by calling the controller service. A
 * job command checks its arguments, builds a client for the given server URL, makes one call and
 * passes the reply on; the first failure ends it, so the order of the checks decides which error
 * the user sees. Loading and saving share one fetch of the result and then part ways, one building
 * a preview reply and the other writing files. This code keeps nothing between calls, and each
 * command makes its own client.
 */
#include "commands/area_commands.h"

#include <fmt/format.h>

#include "commands/area_checks.h"
#include "commands/area_export_files.h"
#include "commands/area_retry_export.h"
#include "commands/area_selection_export.h"
#include "protocol/area_request_records.h"
#include "protocol/controller_views.h"
#include "service/area_service.h"
#include "service/service_url.h"

namespace garvik::commands {

namespace {

using Reply = std::expected<json::Value, Error>;

// Parses the request here rather than in the argument record, so that a malformed one is reported
// behind a Chinese prefix saying the area export request is invalid. The time is passed in from
// the services instead of being read inside the export.
Reply export_selection(const RequestOf<protocol::AreaSelectionExportRequest>& args, Services& services) {
  auto request = json::read<protocol::AreaSelectionExportRequest>(args.request);
  if (!request) return std::unexpected(Error(fmt::format("区域导出请求无效: {}", request.error().message())));
  auto outcome = export_area_selection(*request, services.unix_millis());
  if (!outcome) return std::unexpected(outcome.error());
  return area_selection_reply(*outcome);
}

// Follows the same steps as export_selection, with its own prefix for a bad retry request and its
// own reply builder.
Reply export_retry_candidates(const RequestOf<protocol::AreaRetryExportRequest>& args, Services& services) {
  auto request = json::read<protocol::AreaRetryExportRequest>(args.request);
  if (!request) return std::unexpected(Error(fmt::format("区域重试导出请求无效: {}", request.error().message())));
  auto outcome = export_area_retry_candidates(*request, services.unix_millis());
  if (!outcome) return std::unexpected(outcome.error());
  return retry_export_reply(*outcome);
}

// Every area call goes out over the area profile to the normalised URL.
std::expected<service::ControllerClient, Error> area_controller(const std::string& server_url) {
  // Creating the client can fail, so callers test the result before they use it.
  return service::ControllerClient::over(service::area_service_http_client(), service::normalize_service_url(server_url));
}

// A call on one job: its id is checked before anything is sent.
struct JobCall {
  // The trimmed id that passed the check. Calls must send this one and not the caller's text: "
  // abc " goes out as "abc".
  std::string job_id;
  service::ControllerClient controller;
};
std::expected<JobCall, Error> job_call(const std::string& server_url, const std::string& job_id) {
  // The id comes before the client, so a bad id is reported even when the server URL is bad as
  // well.
  auto id = validate_area_job_id(job_id);
  if (!id) return std::unexpected(id.error());
  auto controller = area_controller(server_url);
  if (!controller) return std::unexpected(controller.error());
  return JobCall{std::move(*id), std::move(*controller)};
}

// Shared by the calls that read and by start_job; updating, moving, cancelling and resuming each
// bring a text that names the failed action.
constexpr service::FailureTexts unavailable_texts = service::area_reply_texts("Area metadata server is unavailable: {}");

// load_result asks for the preview and save_result for the result without it, since the saved
// files are written from what comes back here.
Reply get_result(const std::string& server_url, const std::string& job_id, bool preview) {
  auto call = job_call(server_url, job_id);
  if (!call) return std::unexpected(call.error());
  return service::passed_on(call->controller.area_result(call->job_id, preview, unavailable_texts));
}

// Concerns no single job, so it takes the client directly and skips job_call.
Reply list_jobs(const ServerUrlArgs& args) {
  auto controller = area_controller(args.server_url);
  if (!controller) return std::unexpected(controller.error());
  return service::passed_on(controller->area_jobs(unavailable_texts));
}

Reply get_job(const AreaJobArgs& args) {
  auto call = job_call(args.server_url, args.job_id);
  if (!call) return std::unexpected(call.error());
  return service::passed_on(call->controller.area_job(call->job_id, unavailable_texts));
}

// The request is checked before a client exists, so too few corners are reported whatever the
// server URL holds. There is no job id yet to check.
Reply start_job(const AreaStartArgs& args) {
  if (auto valid = validate_area_metadata_request(args.request); !valid) return std::unexpected(valid.error());
  auto controller = area_controller(args.server_url);
  if (!controller) return std::unexpected(controller.error());
  return service::passed_on(controller->start_area_job(args.request, unavailable_texts));
}

// Checks the request, then the job id, then the client: two corners together with the id "a b"
// give the text about coordinates.
Reply update_job(const AreaUpdateArgs& args) {
  if (auto valid = validate_area_metadata_request(args.request); !valid) return std::unexpected(valid.error());
  auto call = job_call(args.server_url, args.job_id);
  if (!call) return std::unexpected(call.error());
  return service::passed_on(call->controller.update_area_job(call->job_id, args.request,
                                          service::area_reply_texts("Area metadata job could not be updated: {}")));
}

Reply move_job(const AreaMoveArgs& args) {
  auto call = job_call(args.server_url, args.job_id);
  if (!call) return std::unexpected(call.error());
  // A missing index counts as 0, so leaving out toIndex asks for the same move as sending 0.
  return service::passed_on(call->controller.move_area_job(call->job_id, args.to_index.value_or(0),
                                        service::area_reply_texts("Area metadata job could not be moved: {}")));
}

Reply cancel_job(const AreaJobArgs& args) {
  auto call = job_call(args.server_url, args.job_id);
  if (!call) return std::unexpected(call.error());
  return service::passed_on(call->controller.cancel_area_job(call->job_id,
                                          service::area_reply_texts("Area metadata job could not be cancelled: {}")));
}

Reply resume_job(const AreaJobArgs& args) {
  auto call = job_call(args.server_url, args.job_id);
  if (!call) return std::unexpected(call.error());
  return service::passed_on(call->controller.resume_area_job(call->job_id,
                                          service::area_reply_texts("Area metadata job could not be resumed: {}")));
}

std::expected<protocol::AreaMetadataResult, Error> load_result(const AreaJobArgs& args, Services& services) {
  auto result = get_result(args.server_url, args.job_id, true);
  if (!result) return std::unexpected(result.error());
  protocol::AreaResultView read = protocol::read_area_result(*result);
  // Copied out before `read` is moved away. The order in which function arguments are evaluated is
  // not fixed, so taking it inside the call below could read a view that has already been emptied.
  std::string output_path = read.output_path;
  // Without recorded files an empty set goes in; its empty `json` makes the builder fall back to
  // the files the view holds in `read.files`.
  protocol::AreaMetadataOutputFiles files = read.recorded_files.value_or(protocol::AreaMetadataOutputFiles{});
  return build_area_metadata_result(std::move(read), std::move(output_path), std::move(files), services.unix_millis());
}

// The output folder is checked only once the controller has answered, so an unreachable controller is what a call
// with a blank folder reports first.
std::expected<protocol::AreaMetadataResult, Error> save_result(const AreaSaveArgs& args, Services& services) {
  auto result = get_result(args.server_url, args.job_id, false);
  if (!result) return std::unexpected(result.error());
  return save_area_metadata_export(*result, args.output_dir, services.unix_millis());
}

}  // namespace

std::span<const Command> area_commands() {
  // The functions given to passthrough return bare JSON, so the second template argument names the
  // reply type. load_result and save_result return a typed record and need none. Static, as the
  // returned span points into it.
  static constexpr Command table[] = {
      passthrough<export_selection, AreaSelectionExportReply>("export_area_selection"),
      passthrough<export_retry_candidates, AreaRetryExportReply>("export_area_retry_candidates"),
      passthrough<list_jobs, protocol::AreaMetadataJobList>("list_area_metadata_jobs"),
      passthrough<get_job, protocol::AreaMetadataJob>("get_area_metadata_job"),
      passthrough<start_job, protocol::AreaMetadataJob>("start_area_metadata_job"),
      passthrough<update_job, protocol::AreaMetadataJob>("update_area_metadata_job"),
      passthrough<move_job, protocol::AreaMetadataJob>("move_area_metadata_job"),
      passthrough<cancel_job, protocol::AreaMetadataJob>("cancel_area_metadata_job"),
      passthrough<resume_job, protocol::AreaMetadataJob>("resume_area_metadata_job"),
      command<load_result>("load_area_metadata_result"),
      command<save_result>("save_area_metadata_result"),
  };
  return table;
}

}  // namespace garvik::commands
