#include "commands/area_commands.h"

#include <fmt/format.h>

#include "commands/area_checks.h"
#include "commands/area_export_files.h"
#include "commands/area_retry_export.h"
#include "commands/area_selection_export.h"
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

// The controller's result of one job: the job id checked before anything is sent.
Reply fetch_area_result(const std::string& server_url, const std::string& job_id, std::string_view rest) {
  auto id = validate_area_job_id(job_id);
  if (!id) return std::unexpected(id.error());
  auto client = service::area_service_http_client();
  if (!client) return std::unexpected(client.error());
  return service::send_area_service_request(
      *client, service::area_job_url(service::normalize_service_url(server_url), *id, rest));
}

Reply load_result(const AreaJobArgs& args, Services& services) {
  auto result = fetch_area_result(args.server_url, args.job_id, "/result?view=preview");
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
  auto result = fetch_area_result(args.server_url, args.job_id, "/result");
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
      command<ServerUrlArgs>("list_area_metadata_jobs"),
      command<AreaJobArgs>("get_area_metadata_job"),
      command<AreaStartArgs>("start_area_metadata_job"),
      command<AreaUpdateArgs>("update_area_metadata_job"),
      command<AreaMoveArgs>("move_area_metadata_job"),
      command<AreaJobArgs>("cancel_area_metadata_job"),
      command<AreaJobArgs>("resume_area_metadata_job"),
      command<load_result>("load_area_metadata_result"),
      command<save_result>("save_area_metadata_result"),
  };
  return table;
}

}  // namespace garvik::commands
