#include "web_launcher/dispatcher.h"

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "commands/area_request_records.h"
#include "commands/node_runtime_records.h"
#include "core/inputs.h"
#include "core/job_preview.h"
#include "platform/json/record.h"
#include "platform/text/utf8.h"
#include "web_launcher/file_commands.h"
#include "web_launcher/job_commands.h"
#include "web_launcher/node_runtime_commands.h"
#include "web_launcher/output_commands.h"
#include "web_launcher/storage_check.h"

namespace garvik::web_launcher {

namespace json = platform::json;
using Result = std::expected<json::Value, Error>;

namespace {

const json::Value* member(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_member(const json::Value& args, std::string_view key) {
  const json::Value* value = member(args, key);
  if (value == nullptr || json::kind_of(*value) != json::Kind::unsigned_integer) return std::nullopt;
  return value->get<std::uint64_t>();
}

Error missing(std::string_view key) { return Error(fmt::format("缺少参数: {}", key)); }

std::expected<commands::AreaMetadataRequest, Error> area_request_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = member(args, key);
  auto request = commands::deserialize_area_metadata_request(value ? *value : json::Value());
  if (!request) return std::unexpected(Error(fmt::format("区域元信息请求无效: {}", request.error().message())));
  return request;
}

// ---------------------------------------------------------------------------------------------------------------
// The argument table of a command whose handler belongs to a part of the program not built yet: its arguments are
// still read by their rules, so a request that would fail on them fails the same way today.

enum class Arg { text, text_opt, port, port_opt, index, limit_opt, flag, text_list_opt, config, area_request, json };

struct ArgSpec {
  Arg kind;
  std::string_view key;
};

std::expected<void, Error> read_arg(const json::Value& args, const ArgSpec& wanted) {
  switch (wanted.kind) {
    case Arg::text:
      if (auto text = required_text_arg(args, wanted.key); !text) return std::unexpected(text.error());
      break;
    case Arg::port:
      if (auto port = controller_port_arg(args); !port) return std::unexpected(port.error());
      break;
    case Arg::config:
      if (auto config = config_arg(args, wanted.key); !config) return std::unexpected(config.error());
      break;
    case Arg::area_request:
      if (auto request = area_request_arg(args, wanted.key); !request) return std::unexpected(request.error());
      break;
    case Arg::text_opt:
    case Arg::port_opt:
    case Arg::index:
    case Arg::limit_opt:
    case Arg::flag:
    case Arg::text_list_opt:
    case Arg::json:
      break;  // these never fail: what does not fit counts as absent, 0 or false
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Inline answers.

constexpr std::string_view no_window_text =
    "Web 模式运行在服务器上，无法打开本机窗口；请在服务器上直接查看对应目录。";
constexpr std::string_view no_credential_store_text =
    "Web 模式运行在无桌面环境，无法访问系统凭据管理器；请通过环境变量 MAPILLARY_ACCESS_TOKEN 提供 Mapillary API key。";

Result null_answer(const json::Value&, CommandContext&) { return json::Value(); }
Result no_window(const json::Value&, CommandContext&) { return std::unexpected(Error(std::string(no_window_text))); }

Result metadata_progress(const json::Value&, CommandContext& context) {
  std::lock_guard lock(context.state.metadata_progress_mutex);
  return context.state.metadata_progress_state;
}

Result cancel_metadata(const json::Value&, CommandContext& context) {
  context.state.metadata_cancel = true;
  return json::Value();
}

Result load_mapillary_token(const json::Value&, CommandContext& context) {
  auto token = context.environment.get("MAPILLARY_ACCESS_TOKEN");
  if (!token || !platform::text::is_valid_utf8(*token) || platform::text::is_blank(*token)) return json::Value();
  return json::Value(*token);
}

Result save_mapillary_token(const json::Value&, CommandContext&) {
  return std::unexpected(Error(std::string(no_credential_store_text)));
}

// ---------------------------------------------------------------------------------------------------------------
// Handlers built here.

Result parse_panoids(const json::Value& args, CommandContext&) {
  auto config = config_arg(args, "config");
  if (!config) return std::unexpected(config.error());
  auto summary = core::load_job_inputs(*config);
  if (!summary) return std::unexpected(Error(summary.error().message()));
  return json::to_value(*summary);
}

Result preflight(const json::Value& args, CommandContext& context) {
  auto config = config_arg(args, "config");
  if (!config) return std::unexpected(config.error());
  return preflight_download(*config, context.environment);
}

Result job_id_answer(std::expected<std::string, Error> job_id) {
  if (!job_id) return std::unexpected(job_id.error());
  return json::Value(*job_id);
}

Result start(const json::Value& args, CommandContext& context) {
  auto config = config_arg(args, "config");
  if (!config) return std::unexpected(config.error());
  return job_id_answer(start_download(*config, context));
}

Result resume(const json::Value& args, CommandContext& context) {
  auto config = config_arg(args, "config");
  if (!config) return std::unexpected(config.error());
  return job_id_answer(resume_download(*config, context));
}

Result retry(const json::Value& args, CommandContext& context) {
  auto config = config_arg(args, "config");
  if (!config) return std::unexpected(config.error());
  auto previous = required_text_arg(args, "jobId");
  if (!previous) return std::unexpected(previous.error());
  const json::Value* categories = member(args, "retryCategories");
  return job_id_answer(
      retry_failed(std::move(*config), *previous, categories ? text_array_items(*categories) : std::vector<std::string>{},
                   context));
}

Result snapshot(const json::Value& args, CommandContext& context) {
  auto job_id = required_text_arg(args, "jobId");
  if (!job_id) return std::unexpected(job_id.error());
  return get_job_snapshot(*job_id, context.state);
}

Result cancel(const json::Value& args, CommandContext& context) {
  auto job_id = required_text_arg(args, "jobId");
  if (!job_id) return std::unexpected(job_id.error());
  if (auto done = cancel_job(*job_id, context.state); !done) return std::unexpected(done.error());
  return json::Value();
}

// A command of one text argument.
template <Result (*command)(std::string_view), const char* key>
Result with_text(const json::Value& args, CommandContext&) {
  auto text = required_text_arg(args, key);
  if (!text) return std::unexpected(text.error());
  return command(*text);
}

constexpr char path_key[] = "path";
constexpr char manifest_path_key[] = "manifestPath";

Result projection(const json::Value& args, CommandContext&) {
  auto path = required_text_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  return get_image_projection(platform::text::trim(*path));
}

Result write_text(const json::Value& args, CommandContext&) {
  auto path = required_text_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto contents = required_text_arg(args, "contents");
  if (!contents) return std::unexpected(contents.error());
  return write_text_file(*path, *contents);
}

Result workspace(const json::Value& args, CommandContext&) {
  auto root = required_text_arg(args, "root");
  if (!root) return std::unexpected(root.error());
  auto name = required_text_arg(args, "name");
  if (!name) return std::unexpected(name.error());
  return ensure_workspace(*root, *name);
}

Result workspace_root(const json::Value&, CommandContext& context) { return default_workspace_root(context.environment); }

Result storage_check(const json::Value& args, CommandContext&) {
  auto path = required_text_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto mode = required_text_arg(args, "mode");
  if (!mode) return std::unexpected(mode.error());
  return validate_worker_storage_path(*path, *mode);
}

Result node_runtime_status(const json::Value& args, CommandContext& context) {
  auto port = controller_port_arg(args);
  if (!port) return std::unexpected(port.error());
  return get_node_runtime_status(context.state, *port);
}

Result stop_worker(const json::Value& args, CommandContext& context) {
  auto port = controller_port_arg(args);
  if (!port) return std::unexpected(port.error());
  return stop_worker_node(context.state, *port, optional_text_arg(args, "serverUrl"));
}

Result stop_controller(const json::Value& args, CommandContext& context) {
  auto port = controller_port_arg(args);
  if (!port) return std::unexpected(port.error());
  return stop_controller_node(context.state, *port);
}

Result stop_local(const json::Value&, CommandContext& context) { return stop_local_service(context.state); }

Result get_app_version(const json::Value&, CommandContext&) { return commands::serialize_app_version(app_version()); }

// ---------------------------------------------------------------------------------------------------------------
// The table.

using Handler = Result (*)(const json::Value& args, CommandContext& context);

struct Command {
  std::string_view name;
  Handler handler;              // none: not built yet
  std::span<const ArgSpec> args;  // read in this order before a not-built command is refused
};

template <std::size_t N>
using Args = std::array<ArgSpec, N>;

constexpr Args<1> request_json{{{Arg::json, "request"}}};
constexpr Args<3> ensure_local_args{{{Arg::port_opt, "controllerPort"}, {Arg::port_opt, "proxyPort"}, {Arg::text_opt, "pairingCode"}}};
constexpr Args<3> start_controller_args{{{Arg::text, "pairingCode"}, {Arg::port, "controllerPort"}, {Arg::port_opt, "proxyPort"}}};
constexpr Args<1> server_url{{{Arg::text, "serverUrl"}}};
constexpr Args<2> server_url_job_id{{{Arg::text, "serverUrl"}, {Arg::text, "jobId"}}};
constexpr Args<2> server_url_limit{{{Arg::text, "serverUrl"}, {Arg::limit_opt, "limit"}}};
constexpr Args<4> worker_paused_args{{{Arg::text, "serverUrl"}, {Arg::text, "nodeId"}, {Arg::flag, "paused"}, {Arg::text_opt, "pairingCode"}}};
constexpr Args<4> create_session_args{{{Arg::config, "config"}, {Arg::text, "serverUrl"}, {Arg::text_opt, "name"}, {Arg::text_opt, "pairingCode"}}};
constexpr Args<3> cancel_session_args{{{Arg::text, "serverUrl"}, {Arg::text, "jobId"}, {Arg::text_opt, "pairingCode"}}};
constexpr Args<2> job_id_server_url{{{Arg::text, "jobId"}, {Arg::text, "serverUrl"}}};
constexpr Args<2> area_start_args{{{Arg::area_request, "request"}, {Arg::text, "serverUrl"}}};
constexpr Args<3> area_update_args{{{Arg::text, "jobId"}, {Arg::area_request, "request"}, {Arg::text, "serverUrl"}}};
constexpr Args<3> area_move_args{{{Arg::text, "jobId"}, {Arg::index, "toIndex"}, {Arg::text, "serverUrl"}}};
constexpr Args<3> area_save_args{{{Arg::text, "jobId"}, {Arg::text, "serverUrl"}, {Arg::text, "outputDir"}}};

constexpr Command commands_table[] = {
    // Inline answers.
    {"metadata_progress", metadata_progress, {}},
    {"cancel_metadata", cancel_metadata, {}},
    {"load_mapillary_token", load_mapillary_token, {}},
    {"save_mapillary_token", save_mapillary_token, {}},
    {"open_path", no_window, {}},
    {"open_external_url", no_window, {}},
    {"open_diagnostics_folder", no_window, {}},
    {"show_main_window", null_answer, {}},
    {"reset_start_window", null_answer, {}},
    {"reveal_start_window", null_answer, {}},
    {"configure_start_window", null_answer, {}},
    {"sync_download_progress", null_answer, {}},
    {"dismiss_progress_overlay", null_answer, {}},
    // Download jobs and outputs.
    {"parse_panoids", parse_panoids, {}},
    {"preflight_download", preflight, {}},
    {"start_download", start, {}},
    {"resume_download", resume, {}},
    {"retry_failed", retry, {}},
    {"get_job_snapshot", snapshot, {}},
    {"cancel_job", cancel, {}},
    {"verify_output", with_text<verify_output, manifest_path_key>, {}},
    {"read_preview_image", with_text<read_preview_image, path_key>, {}},
    {"get_image_projection", projection, {}},
    // Files, workspace, datasets, exports and the node runtime.
    {"read_text_file", with_text<read_text_file, path_key>, {}},
    {"write_text_file", write_text, {}},
    {"ensure_workspace", workspace, {}},
    {"default_workspace_root", workspace_root, {}},
    {"list_project_directory", with_text<list_project_directory, path_key>, {}},
    {"validate_worker_storage_path", storage_check, {}},
    {"browse_dataset_manifest", nullptr, request_json},
    {"export_dataset_selection", nullptr, request_json},
    {"export_area_selection", nullptr, request_json},
    {"export_area_retry_candidates", nullptr, request_json},
    {"export_diagnostics_bundle", nullptr, request_json},
    {"get_node_runtime_status", node_runtime_status, {}},
    {"stop_worker_node", stop_worker, {}},
    {"stop_controller_node", stop_controller, {}},
    {"stop_local_service", stop_local, {}},
    {"get_app_version", get_app_version, {}},
    // Long commands: controller service, workers, area jobs and the metadata session.
    {"metadata_request", nullptr, request_json},
    {"start_worker_node", nullptr, request_json},
    {"ensure_local_service", nullptr, ensure_local_args},
    {"start_controller_node", nullptr, start_controller_args},
    {"check_service_status", nullptr, server_url},
    {"get_distributed_job", nullptr, server_url_job_id},
    {"get_distributed_jobs", nullptr, server_url_limit},
    {"get_distributed_workers", nullptr, server_url},
    {"set_distributed_worker_paused", nullptr, worker_paused_args},
    {"create_session_distributed_download", nullptr, create_session_args},
    {"cancel_session_distributed_download", nullptr, cancel_session_args},
    {"list_area_metadata_jobs", nullptr, server_url},
    {"get_area_metadata_job", nullptr, job_id_server_url},
    {"start_area_metadata_job", nullptr, area_start_args},
    {"update_area_metadata_job", nullptr, area_update_args},
    {"move_area_metadata_job", nullptr, area_move_args},
    {"cancel_area_metadata_job", nullptr, job_id_server_url},
    {"resume_area_metadata_job", nullptr, job_id_server_url},
    {"load_area_metadata_result", nullptr, job_id_server_url},
    {"save_area_metadata_result", nullptr, area_save_args},
};

static_assert(std::size(commands_table) == 59);

}  // namespace

std::expected<std::string, Error> required_text_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = member(args, key);
  if (value == nullptr || !value->is_string()) return std::unexpected(missing(key));
  return value->get<std::string>();
}

std::optional<std::string> optional_text_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = member(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::expected<std::uint16_t, Error> controller_port_arg(const json::Value& args) {
  auto port = optional_port_arg(args, "controllerPort");
  if (!port) return std::unexpected(missing("controllerPort"));
  return *port;
}

std::optional<std::uint16_t> optional_port_arg(const json::Value& args, std::string_view key) {
  auto value = unsigned_member(args, key);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::vector<std::string> text_array_items(const json::Value& array) {
  std::vector<std::string> texts;
  if (!array.is_array()) return texts;
  for (const auto& element : array) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::expected<core::JobConfig, Error> config_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = member(args, key);
  auto config = core::deserialize_job_config(value ? *value : json::Value());
  if (!config) return std::unexpected(Error(fmt::format("下载配置无效: {}", config.error().message())));
  return config;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& command : commands_table) names.push_back(command.name);
  return names;
}

Result dispatch_invoke(std::string_view name, const json::Value& args, CommandContext& context) {
  for (const auto& command : commands_table) {
    if (command.name != name) continue;
    if (command.handler != nullptr) return command.handler(args, context);
    for (const auto& wanted : command.args) {
      if (auto read = read_arg(args, wanted); !read) return std::unexpected(read.error());
    }
    return std::unexpected(Error(fmt::format("Command not built yet: {}", name)));
  }
  return std::unexpected(Error(fmt::format("Command not available in web mode: {}", name)));
}

}  // namespace garvik::web_launcher
