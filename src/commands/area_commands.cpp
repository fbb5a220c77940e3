#include "commands/area_commands.h"

#include <fmt/format.h>

#include "commands/area_checks.h"
#include "commands/area_export_files.h"
#include "commands/area_retry_export.h"
#include "commands/area_selection_export.h"
#include "protocol/area_request_records.h"
#include "service/area_service.h"
#include "service/service_url.h"

namespace garvik::commands {

namespace {

using Reply = std::expected<json::Value, Error>;

Reply export_selection(const RequestArgs& args, Services& services) {
  auto request = json::read<protocol::AreaSelectionExportRequest>(args.request);
  if (!request) return std::unexpected(Error(fmt::format("区域导出请求无效: {}", request.error().message())));
  auto outcome = export_area_selection(*request, services.unix_millis());
  if (!outcome) return std::unexpected(outcome.error());
  return area_selection_reply(*outcome);
}

Reply export_retry_candidates(const RequestArgs& args, Services& services) {
  auto request = json::read<protocol::AreaRetryExportRequest>(args.request);
  if (!request) return std::unexpected(Error(fmt::format("区域重试导出请求无效: {}", request.error().message())));
  auto outcome = export_area_retry_candidates(*request, services.unix_millis());
  if (!outcome) return std::unexpected(outcome.error());
  return retry_export_reply(*outcome);
}

// A GET of one job's path (the job itself, or its result): the job id checked before anything is sent.
Reply get_job_path(const std::string& server_url, const std::string& job_id, std::string_view rest) {
  auto id = validate_area_job_id(job_id);
  if (!id) return std::unexpected(id.error());
  auto client = service::area_service_http_client();
  if (!client) return std::unexpected(client.error());
  return service::send_area_service_request(
      *client, service::area_job_url(service::normalize_service_url(server_url), *id, rest));
}

Reply list_jobs(const ServerUrlArgs& args) {
  auto client = service::area_service_http_client();
  if (!client) return std::unexpected(client.error());
  return service::send_area_service_request(*client, service::normalize_service_url(args.server_url) + "/v1/area/jobs");
}

Reply get_job(const AreaJobArgs& args) { return get_job_path(args.server_url, args.job_id, ""); }

// One request that changes the queue; `failure` names what could not be done when it cannot be sent. A body goes
// out as JSON; without one the request has no body and no content type.
Reply change_queue(const std::string& method, const std::string& url, std::optional<std::string> body,
                   std::string_view failure) {
  auto client = service::area_service_http_client();
  if (!client) return std::unexpected(client.error());
  platform::http::Request request;
  request.method = method;
  request.url = url;
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(*body);
  }
  auto reply = client->send(request);
  if (!reply) return std::unexpected(Error(fmt::format(fmt::runtime(failure), reply.error().message())));
  return service::read_area_service_reply(*reply);
}

Reply start_job(const AreaStartArgs& args) {
  if (auto valid = validate_area_metadata_request(args.request); !valid) return std::unexpected(valid.error());
  return change_queue("POST", service::normalize_service_url(args.server_url) + "/v1/area/jobs",
                      protocol::write_area_metadata_request_text(args.request),
                      "Area metadata server is unavailable: {}");
}

Reply update_job(const AreaUpdateArgs& args) {
  if (auto valid = validate_area_metadata_request(args.request); !valid) return std::unexpected(valid.error());
  auto id = validate_area_job_id(args.job_id);
  if (!id) return std::unexpected(id.error());
  return change_queue("PATCH", service::area_job_url(service::normalize_service_url(args.server_url), *id),
                      protocol::write_area_metadata_request_text(args.request),
                      "Area metadata job could not be updated: {}");
}

Reply move_job(const AreaMoveArgs& args) {
  auto id = validate_area_job_id(args.job_id);
  if (!id) return std::unexpected(id.error());
  return change_queue("POST", service::area_job_url(service::normalize_service_url(args.server_url), *id, "/move"),
                      fmt::format("{{\"toIndex\":{}}}", args.to_index.value_or(0)),
                      "Area metadata job could not be moved: {}");
}

// Cancel and resume: a POST without body to the job's action path.
Reply act_on_job(const AreaJobArgs& args, std::string_view action, std::string_view failure) {
  auto id = validate_area_job_id(args.job_id);
  if (!id) return std::unexpected(id.error());
  return change_queue("POST", service::area_job_url(service::normalize_service_url(args.server_url), *id, action),
                      std::nullopt, failure);
}

Reply cancel_job(const AreaJobArgs& args) {
  return act_on_job(args, "/cancel", "Area metadata job could not be cancelled: {}");
}

Reply resume_job(const AreaJobArgs& args) {
  return act_on_job(args, "/resume", "Area metadata job could not be resumed: {}");
}

Reply load_result(const AreaJobArgs& args, Services& services) {
  auto result = get_job_path(args.server_url, args.job_id, "/result?view=preview");
  if (!result) return std::unexpected(result.error());
  const json::Value* path = json_member(*result, "outputPath");
  const json::Value* files = json_member(*result, "files");
  auto named = json::read<protocol::AreaMetadataOutputFiles>(files ? *files : json::Value());
  return json::to_value(build_area_metadata_result(
      *result, path != nullptr && path->is_string() ? path->get<std::string>() : std::string(),
      named ? std::move(*named) : protocol::AreaMetadataOutputFiles{}, services.unix_millis()));
}

// The output folder is checked only once the controller has answered, so an unreachable controller is what a call
// with a blank folder reports first.
Reply save_result(const AreaSaveArgs& args, Services& services) {
  auto result = get_job_path(args.server_url, args.job_id, "/result");
  if (!result) return std::unexpected(result.error());
  auto saved = save_area_metadata_export(*result, args.output_dir, services.unix_millis());
  if (!saved) return std::unexpected(saved.error());
  return json::to_value(*saved);
}

}  // namespace

std::span<const Command> area_commands() {
  static constexpr Command table[] = {
      command<export_selection>("export_area_selection"),
      command<export_retry_candidates>("export_area_retry_candidates"),
      command<list_jobs>("list_area_metadata_jobs"),
      command<get_job>("get_area_metadata_job"),
      command<start_job>("start_area_metadata_job"),
      command<update_job>("update_area_metadata_job"),
      command<move_job>("move_area_metadata_job"),
      command<cancel_job>("cancel_area_metadata_job"),
      command<resume_job>("resume_area_metadata_job"),
      command<load_result>("load_area_metadata_result"),
      command<save_result>("save_area_metadata_result"),
  };
  return table;
}

}  // namespace garvik::commands
