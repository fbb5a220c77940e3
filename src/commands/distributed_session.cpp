// A prepared download job handed to a controller's workers: the ids a local run would fetch, minus what is already
// on disk, as one distributed job whose tasks carry the worker protocol's payload.

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/distributed_commands.h"
#include "core/download_job.h"
#include "core/engine_limits.h"
#include "core/existing_outputs.h"
#include "core/job_preview_builder.h"
#include "core/mapillary/download.h"
#include "core/mapillary/metadata_file.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"
#include "service/controller_connect.h"
#include "service/service_client.h"
#include "service/service_url.h"

namespace garvik::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view all_present_text = "当前清单中的影像均已下载，请刷新下载记录";
constexpr std::size_t max_job_name_chars = 120;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
std::unexpected<Error> fail_with_causes(const Error& error) { return fail(error.chain(": ")); }

// The first `limit` characters (not bytes) of a valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < limit; ++count) {
    end += std::max<std::size_t>(platform::text::utf8_sequence_length(text, end), 1);
  }
  return std::string(text.substr(0, std::min(end, text.size())));
}

// A worker counts only when the controller says, in exactly these JSON types, that it is online and serves the
// provider.
bool has_online_worker(const protocol::DistributedWorkerList& list, std::string_view provider) {
  return std::ranges::any_of(list.workers.value_or(std::vector<protocol::DistributedWorker>{}),
                             [&](const protocol::DistributedWorker& worker) {
                               return worker.online == true && worker.providers &&
                                      std::ranges::find(*worker.providers, provider) != worker.providers->end();
                             });
}

json::Value size_or_null(const std::optional<std::uint32_t>& size) { return size ? json::Value(*size) : json::Value(); }

// One payload for every task: the task adds its panorama id (and a Mapillary task its record). The output folder
// and the access token stay here; the controller decides where files go.
json::Value payload_template(const core::JobConfig& config) {
  return {
      {"provider", config.provider},
      {"mapillary", {{"imageSize", config.mapillary.image_size}, {"imageSubdir", config.mapillary.image_subdir}}},
      {"outputMode", "upload-back"},
      {"namingTemplate", config.naming_template},
      {"image",
       {{"sourceSizeMode", config.source_size_mode},
        {"zoom", static_cast<std::uint64_t>(config.zoom)},
        {"width", size_or_null(config.resize_width)},
        {"height", size_or_null(config.resize_height)},
        {"jpegQuality", static_cast<std::uint64_t>(config.jpeg_quality)},
        {"saveDepthMaps", config.save_depth_maps},
        {"overwrite", config.overwrite},
        {"metadataRetries", config.metadata_retries},
        {"tileRetries", config.tile_retries},
        {"timeoutSecs", config.request_timeout_secs}}},
  };
}

json::Value job_options(const CreateSessionArgs& args, std::string_view output_dir) {
  json::Value options = {
      {"storageMode", "upload-back"}, {"outputDir", output_dir}, {"overwrite", args.config.overwrite}};
  if (auto trimmed = service::non_blank_trimmed(args.name)) {
    options["name"] = first_chars(*trimmed, max_job_name_chars);
  }
  if (args.start_token) options["startToken"] = *args.start_token;
  return options;
}

json::Value mapillary_task(const json::Value& payload, const std::string& id, json::Value record) {
  json::Value copy = payload;
  copy["panoid"] = id;
  copy["mapillary"]["metadata"] = std::move(record);
  return {{"payload", std::move(copy)}};
}

// The ids whose output a Google job in automatic size mode finds present and sound: only those the folder scan
// suggests are checked against the metadata service.
std::expected<std::unordered_set<std::string>, Error> confirmed_outputs(const core::JobConfig& config,
                                                                        const std::vector<std::string>& ids,
                                                                        const core::OutputFolder* folder,
                                                                        const platform::process::Environment& env) {
  if (config.provider != "google" || config.source_size_mode != "auto" || config.overwrite || !folder) return {};
  const core::ExistingOutputs scanned = core::scan_existing_outputs(*folder, config.naming_template, &ids);
  std::vector<std::string> candidates;
  for (const auto& id : ids) {
    if (scanned.contains(id)) candidates.push_back(id);
  }
  if (candidates.empty()) return {};
  const std::size_t parallel = core::normalized_workers(config, ids.size());
  auto client = core::build_http_client(config.request_timeout_secs, parallel, config.proxy_url, env);
  if (!client) return std::unexpected(std::move(client.error()));
  return core::confirm_existing_panoramas(candidates, *client, config, *folder, parallel,
                                          core::FetchContext{&env, &platform::sync::system_clock()});
}

// Mapillary tasks id by id, each with its saved record; images already written get none.
std::expected<json::Value, Error> tasks_from_saved_records(const core::JobConfig& config,
                                                           const core::OutputFolder* folder,
                                                           const std::vector<std::string>& ids,
                                                           const json::Value& payload) {
  json::Value tasks = json::Value::array();
  for (const auto& id : ids) {
    auto record = core::mapillary::load_saved_mapillary_metadata(config, id);
    if (!record) return fail_with_causes(record.error());
    if (!*record) return fail(fmt::format("Mapillary metadata：影像 {} 缺少 session 元信息来源", id));
    auto existing = core::mapillary::find_existing_mapillary_output(config, folder, id, **record);
    if (!existing) return fail_with_causes(existing.error());
    if (*existing) continue;
    tasks.push_back(mapillary_task(payload, id, std::move(**record)));
  }
  return tasks;
}

// Mapillary tasks in the order of the complete metadata file, streamed record by record. Every record is checked,
// wanted or not, so a file with a repeated id is refused even when the repeat is of no interest here.
std::expected<json::Value, Error> tasks_from_metadata_file(const core::JobConfig& config,
                                                           const core::OutputFolder* folder,
                                                           const std::vector<std::string>& ids,
                                                           const json::Value& payload) {
  std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  json::Value tasks = json::Value::array();
  auto streamed = core::mapillary::read_mapillary_metadata_file(
      *config.mapillary.metadata_file, [&](std::string id, json::Value record) -> std::expected<void, Error> {
        if (wanted.erase(id) == 0) return {};
        auto existing = core::mapillary::find_existing_mapillary_output(config, folder, id, record);
        if (!existing) return std::unexpected(std::move(existing.error()));
        if (!*existing) tasks.push_back(mapillary_task(payload, id, std::move(record)));
        return {};
      });
  if (!streamed) return fail_with_causes(streamed.error());
  if (!wanted.empty()) return fail(fmt::format("下载元信息缺少 {} 条待下载记录", wanted.size()));
  return tasks;
}

std::expected<std::string, Error> post_job(const std::string& base, std::string body,
                                           const std::optional<std::string>& code) {
  auto controller =
      service::ControllerClient::over(service::service_http_client(), base, {.pairing_code = code, .node_token = {}});
  if (!controller) return std::unexpected(std::move(controller.error()));
  auto value = controller->create_distributed_job(
      std::move(body), service::write_call_texts("Distributed worker service is unavailable: {}"));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->has(&protocol::DistributedJob::job_id)) return fail("控制服务没有返回下载任务编号");
  return value->view().job_id;
}

}  // namespace

std::expected<std::string, Error> create_session_distributed_download(const CreateSessionArgs& args,
                                                                      Services& services) {
  const core::JobConfig& config = args.config;
  const std::string base = service::normalize_service_url(args.server_url);
  auto code = service::pairing_for_write_call(base, args.pairing_code);
  if (!code) return std::unexpected(std::move(code.error()));
  if (*code) {
    if (auto connected = service::connect_controller(base, **code); !connected) {
      return fail(connected.error().message());
    }
  }

  if (config.provider != "google" && config.provider != "mapillary") return fail("下载任务的数据来源无效");
  if (config.mapillary.bbox) return fail("session 下载需要使用已经保存的影像清单");
  if (auto valid = services.engine.validate_source(config, services.environment); !valid) {
    return fail_with_causes(valid.error());
  }
  auto inputs = services.engine.load_inputs(config);
  if (!inputs) return fail(inputs.error().message());
  std::vector<std::string> ids = std::move(inputs->panoids);
  if (ids.empty()) return fail("当前结果没有可下载的影像");

  // The folder as a local run of the same job would use it.
  const std::string output_dir(platform::text::trim(config.output_dir));
  // Opened once when it is there (a folder not yet made holds nothing): every look at what it already holds goes
  // through it.
  auto opened = core::OutputFolder::open_existing(output_dir);
  const core::OutputFolder* folder = opened ? opened->get() : nullptr;
  auto confirmed = confirmed_outputs(config, ids, folder, services.environment);
  if (!confirmed) return fail_with_causes(confirmed.error());
  std::erase_if(ids, [&](const std::string& id) { return confirmed->contains(id); });
  if (ids.empty()) return fail(std::string(all_present_text));

  auto workers = read_distributed_workers(ServerUrlArgs{base});
  if (!workers) return std::unexpected(std::move(workers.error()));
  if (!has_online_worker(workers->view(), config.provider)) {
    return fail(fmt::format("没有支持 {} 的在线 Worker，请在节点页面连接设备", config.provider));
  }

  const json::Value payload = payload_template(config);
  json::Value options = job_options(args, output_dir);
  if (config.provider == "google") {
    return post_job(base, service::distributed_job_body(options, std::move(ids), payload), *code);
  }
  auto tasks = config.mapillary.metadata_file ? tasks_from_metadata_file(config, folder, ids, payload)
                                              : tasks_from_saved_records(config, folder, ids, payload);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  if (tasks->empty()) return fail(std::string(all_present_text));
  const json::Value body = {{"options", std::move(options)}, {"tasks", std::move(*tasks)}};
  return post_job(base, json::write_compact(body), *code);
}

}  // namespace garvik::commands
