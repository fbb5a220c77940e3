#include "worker/real_task.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/download_job.h"
#include "core/engine_limits.h"
#include "core/existing_outputs.h"
#include "core/file_name_rule.h"
#include "core/manifest_rows.h"
#include "core/mapillary/provider.h"
#include "core/naming.h"
#include "core/output_names.h"
#include "core/streetview_provider.h"
#include "platform/fs/file.h"
#include "platform/fs/xdg.h"
#include "platform/http/url.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"
#include "worker/lan_client.h"
#include "worker/task_folder.h"

namespace garvik::worker {

namespace fs = std::filesystem;
using platform::sync::CancelFlag;
using platform::text::to_valid_utf8;
using platform::text::trim;

namespace {

constexpr std::string_view upload_back_mode = "upload-back";

bool is_upload_back(const protocol::WorkerTask& task) { return task.payload.output_mode == upload_back_mode; }

// A width or height of the task's image: the number when above 0; none for null or 0; the fallback when absent.
std::optional<std::uint32_t> size_setting(const protocol::SizeSetting& setting, std::optional<std::uint32_t> absent) {
  if (!setting) return absent;
  if (!*setting || **setting == 0) return std::nullopt;
  return **setting;
}

std::uint64_t file_size_or_zero(const std::string& path) {
  if (path.empty()) return 0;
  std::error_code error;
  const auto size = fs::file_size(fs::path(path), error);
  return error ? 0 : size;
}

std::string result_path(const WorkerShared& shared, const protocol::WorkerTask& task) {
  return fill_result_endpoint(shared.registration.endpoints.result, task.task_id);
}

// Counts the failure and reports it; finalized when the controller took the report.
std::expected<bool, Error> report_failure(WorkerShared& shared, const protocol::WorkerTask& task,
                                          const Error& error) {
  shared.metrics.record_task_failure();
  auto sent = submit_task_failure(shared, task, error.message(), shared.metrics.snapshot());
  if (!sent) return std::unexpected(std::move(sent.error()));
  return true;
}

// The folder the task's files go to, ready for the engine. An upload-back task gets its folder to itself, empty
// and locked (none while another attempt of it holds the folder); only the default parent of those folders is
// made private here: a --temp-dir or payload folder is the user's own choice.
std::expected<std::optional<TaskFolder>, Error> make_task_folder(const protocol::WorkerTask& task,
                                                                 std::string_view temp_dir, const core::JobConfig& job) {
  const fs::path folder(job.output_dir);
  if (!is_upload_back(task)) {
    if (auto made = platform::fs::create_directories(folder); !made) {
      return std::unexpected(std::move(made.error()).context(fmt::format("could not create task folder {}", job.output_dir)));
    }
    return std::optional<TaskFolder>();
  }
  auto parent = trim(temp_dir).empty() ? platform::fs::create_private_directory(folder.parent_path())
                                       : platform::fs::create_directories(folder.parent_path());
  if (!parent) return std::unexpected(std::move(parent.error()));
  return TaskFolder::claim(folder);
}

// The panorama through the engine: its row, none when it was cancelled before it began, or an engine error.
std::expected<std::optional<core::ManifestRow>, Error> download_task_panorama(
    const core::Engine& engine, const core::JobConfig& job, const std::shared_ptr<const core::OutputFolder>& folder,
    const protocol::WorkerTask& task, std::uint32_t lane_count, const CancelFlag& task_cancel,
    const platform::process::Environment& environment) {
  if (auto valid = engine.validate_source(job, environment); !valid) return std::unexpected(std::move(valid.error()));
  auto provider = engine.provider(job.provider);
  if (!provider) return std::unexpected(std::move(provider.error()));
  // A client of its own per task, apart from the controller's, and through the lane's download proxy.
  constexpr std::size_t parallel_items = 1;
  auto client = core::build_http_client(job.request_timeout_secs, parallel_items, job.proxy_url, environment);
  if (!client) return std::unexpected(std::move(client.error()));
  const std::size_t tiles = std::max<std::size_t>(core::tile_concurrency_per_panorama(lane_count, environment), 1);
  return core::download_single_item(**provider, engine.limits(), job, folder,
                                    core::DownloadItem{task.payload.panoid, {}}, *client, tiles, task_cancel,
                                    core::FetchContext{&environment});
}

bool is_success_row(const core::ManifestRow& row) { return row.status == "success" || row.status == "exists"; }

// The row of a panorama whose depth map the controller refused while it took the image: the depth map is an error.
core::ManifestRow without_depth_map(core::ManifestRow row, std::string error) {
  row.depth_map_status = "error";
  row.depth_map_path.clear();
  row.depth_map_width.clear();
  row.depth_map_height.clear();
  row.depth_map_error = std::move(error);
  return row;
}

// Uploads the files of a success row. A file the controller refuses for good ends the uploads: another attempt
// would send the same name and meet the same answer, so the row says why rather than the task being tried again.
// A refused image fails the row (it then names no file); a refused depth map file leaves the image recorded.
std::expected<std::vector<std::string>, Error> upload_row_files(WorkerShared& shared, const protocol::WorkerTask& task,
                                                                const core::OutputFolder& folder,
                                                                core::ManifestRow& row) {
  std::vector<std::string> names{row.filename};
  if (row.depth_map_status == "saved" && !row.depth_map_path.empty()) {
    names.push_back(row.depth_map_path);
    names.push_back(depth_map_sidecar_path(row.depth_map_path));
  }
  std::vector<std::string> uploaded;
  for (const auto& name : names) {
    const std::uint64_t bound = name == row.filename ? core::max_image_file_bytes : core::max_depth_map_file_bytes;
    auto stored = upload_artifact(shared, task, folder, name, bound);
    if (stored) {
      uploaded.push_back(std::move(*stored));
      continue;
    }
    if (!stored.error().is(Error::Kind::refused)) return std::unexpected(std::move(stored.error()));
    std::string quoted_name;
    platform::json::append_quoted(quoted_name, to_valid_utf8(name));
    std::string refusal = fmt::format("the controller refused {}: {}", quoted_name, stored.error().message());
    shared.output->err(fmt::format("real task {} {}", task.task_id, refusal));
    if (name == row.filename) {
      row = core::refuse_shared_file(std::move(row), std::move(refusal));
      uploaded.clear();
    } else {
      row = without_depth_map(std::move(row), std::move(refusal));
    }
    break;
  }
  return uploaded;
}

// Uploads, result and cleaning for a row the engine produced.
// `output` is the task's folder as the engine opened it; none when the task ended before.
std::expected<bool, Error> deliver_row(WorkerShared& shared, const protocol::WorkerTask& task,
                                       const core::JobConfig& job, core::ManifestRow row,
                                       const core::OutputFolder* output) {
  const fs::path folder(job.output_dir);
  std::vector<std::string> uploaded;
  if (output && is_upload_back(task) && is_success_row(row) && !row.filename.empty()) {
    auto stored = upload_row_files(shared, task, *output, row);
    if (!stored) return std::unexpected(std::move(stored.error()));
    uploaded = std::move(*stored);
  }
  const bool success = is_success_row(row);
  const std::string local_path = row.filename.empty() ? std::string() : to_valid_utf8((folder / row.filename).native());
  const std::uint64_t bytes = file_size_or_zero(local_path);
  if (success) {
    shared.metrics.record_task_success(bytes);
  } else {
    shared.metrics.record_task_failure();
  }

  protocol::TaskResult result;
  result.status = success ? "success" : "failed";
  result.bytes_written = bytes;
  result.output_path = local_path;
  if (!uploaded.empty()) {
    result.artifacts = std::move(uploaded);
  } else if (!local_path.empty()) {
    result.artifacts = {local_path};
  }
  result.error = row.error;
  result.metrics = shared.metrics.snapshot();
  result.row = row;
  if (auto posted = node_controller(shared).submit_result(result_path(shared, task), result,
                                                          "failed to submit real task result");
      !posted) {
    return std::unexpected(std::move(posted.error()));
  }
  return true;
}

}  // namespace

bool is_safe_task_id(std::string_view task_id) {
  return !task_id.empty() && task_id != "." && task_id != ".." && task_id.size() <= max_task_id_bytes &&
         task_id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<fs::path> default_upload_back_root(const platform::process::Environment& environment) {
  auto cache = platform::fs::cache_dir(environment);
  if (!cache) return std::nullopt;
  return *cache / upload_back_folder_name;
}

std::expected<core::JobConfig, Error> prepare_task_job(const protocol::WorkerTask& task, std::string_view temp_dir,
                                                       const std::optional<std::string>& proxy_url,
                                                       const platform::process::Environment& environment) {
  // The id names the task folder and the controller's paths; one that could climb out of them is refused first.
  if (!is_safe_task_id(task.task_id)) return std::unexpected(Error("invalid task id"));
  const protocol::WorkerTaskPayload& payload = task.payload;
  const std::string_view trimmed_temp = trim(temp_dir);
  fs::path folder;
  if (is_upload_back(task)) {
    if (!trimmed_temp.empty()) {
      folder = fs::path(std::string(trimmed_temp)) / task.task_id;
    } else if (auto root = default_upload_back_root(environment)) {
      folder = *root / task.task_id;
    } else {
      return std::unexpected(Error("real worker tasks require --output or payload.outputDir"));
    }
  } else if (const std::string_view dir = trim(payload.output_dir); !dir.empty()) {
    folder = fs::path(std::string(dir));
  } else if (!trimmed_temp.empty()) {
    folder = fs::path(std::string(trimmed_temp));
  } else {
    return std::unexpected(Error("real worker tasks require --output or payload.outputDir"));
  }

  // Opening a name holding NUL would cut it there: the image and its depth map could land in one file, and the
  // depth map's bytes go out as the image.
  if (auto named = core::check_naming_template(payload.naming_template); !named) {
    return std::unexpected(std::move(named.error()));
  }

  const protocol::WorkerTaskImage& image = payload.image;
  const bool google = payload.provider == "google";
  core::JobConfig job;
  job.provider = payload.provider;
  job.mapillary = payload.mapillary;
  job.input_paths.clear();
  job.inline_panoids = payload.panoid;
  job.output_dir = to_valid_utf8(folder.native());
  job.source_size_mode = image.source_size_mode.empty() ? "manual" : image.source_size_mode;
  job.zoom = core::worker_task_zoom(image.zoom);
  job.resize_width = size_setting(image.width, google ? std::optional<std::uint32_t>(2048) : std::nullopt);
  job.resize_height = size_setting(image.height, google ? std::optional<std::uint32_t>(1024) : std::nullopt);
  job.workers = 1;
  job.auto_workers = false;
  job.overwrite = image.overwrite.value_or(false);
  job.metadata_retries = image.metadata_retries.value_or(6);
  job.tile_retries = image.tile_retries.value_or(4);
  job.request_timeout_secs = image.timeout_secs.value_or(20);
  job.jpeg_quality = std::clamp<std::uint8_t>(image.jpeg_quality.value_or(95), 50, 100);
  job.save_depth_maps = image.save_depth_maps.value_or(false);
  job.naming_template = platform::text::is_blank(payload.naming_template) ? std::string(core::default_naming_template)
                                                                          : payload.naming_template;
  job.proxy_url = proxy_url;
  return job;
}

std::string depth_map_sidecar_path(std::string_view depth_map_path) {
  fs::path path{std::string(depth_map_path)};
  const fs::path last = path.filename();
  const bool has_last = !last.empty() && last != "." && last != "..";
  std::string stem = has_last ? last.stem().native() : std::string();
  if (!has_last || !platform::text::is_valid_utf8(stem)) stem = "panorama.depthmap";
  constexpr std::string_view suffix = ".depthmap";
  while (stem.ends_with(suffix)) stem.resize(stem.size() - suffix.size());
  const std::string sidecar = stem + ".depthmap.json";
  if (has_last) {
    path.replace_filename(sidecar);
  } else {
    path /= sidecar;
  }
  std::string text = to_valid_utf8(path.native());
  std::ranges::replace(text, '\\', '/');
  return text;
}

std::string fill_result_endpoint(std::string_view result_path, std::string_view task_id) {
  constexpr std::string_view placeholder = "{taskId}";
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t found = result_path.find(placeholder, at);
    out.append(result_path.substr(at, found - at));
    if (found == std::string_view::npos) return out;
    out.append(http::encode_path_segment(task_id));
    at = found + placeholder.size();
  }
}

std::expected<std::string, Error> upload_artifact(const WorkerShared& shared, const protocol::WorkerTask& task,
                                                  const core::OutputFolder& folder, std::string_view name,
                                                  std::uint64_t max_bytes) {
  const fs::path relative{std::string(name)};
  const std::string shown = to_valid_utf8(folder.shown(relative).native());
  // Through the task folder's descriptor, bounded by what the file's kind can hold: never a link, never waited on.
  auto bytes = folder.read_file(relative, max_bytes, fmt::format("{} is larger than such a file can be", shown));
  if (!bytes || !*bytes) {
    Error error = bytes ? Error("missing file", Error::Kind::not_found) : std::move(bytes.error());
    return std::unexpected(std::move(error).context(fmt::format("failed to read upload-back artifact {}", shown)));
  }
  const std::size_t size = (*bytes)->size();
  auto reply = node_controller(shared).upload_artifact(shared.registration.node_id, task.task_id, name,
                                                       std::move(**bytes), transfer_timeout(shared.client, size),
                                                       "failed to upload worker artifact");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->artifact.path);
}

std::expected<void, Error> submit_task_failure(const WorkerShared& shared, const protocol::WorkerTask& task,
                                               std::string_view message, const protocol::WorkerMetrics& metrics) {
  return node_controller(shared).submit_result(result_path(shared, task), protocol::task_failure_report(message, metrics),
                                               "failed to submit real task failure");
}

void clean_task_folder(const protocol::WorkerTask& task, const core::JobConfig& job, Output& output) {
  if (!is_upload_back(task)) return;
  const fs::path folder(job.output_dir);
  const std::string last = folder.filename().native();
  if (last.empty() || !platform::text::is_valid_utf8(last) || last != task.task_id) {
    output.err(fmt::format("refusing to clean unexpected upload-back directory {}", job.output_dir));
    return;
  }
  std::error_code error;
  fs::remove_all(folder, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    output.err(fmt::format("could not clean upload-back directory {}: {}", job.output_dir,
                           platform::fs::os_error_text(error.value())));
  }
}

std::expected<bool, Error> run_real_task(const core::Engine& engine, const LaneContext& lane,
                                         const protocol::WorkerTask& task, const CancelFlag& task_cancel,
                                         const platform::process::Environment& environment) {
  WorkerShared& shared = *lane.shared;
  auto job = prepare_task_job(task, shared.temp_dir, shared.proxy_url, environment);
  if (!job) {
    shared.output->err(fmt::format("real download failed for task {}: {}", task.task_id, job.error().message()));
    return report_failure(shared, task, job.error());
  }
  // A template whose names no controller stores ends the task with its row, as a refused upload does: every
  // attempt, on any worker, would render the same names.
  if (auto named = core::check_template_names(job->naming_template); !named) {
    shared.output->err(fmt::format("real task {} {}", task.task_id, named.error().message()));
    return deliver_row(shared, task, *job,
                       core::build_source_failure_row(job->provider, task.payload.panoid, "failed", job->zoom,
                                                      named.error().message()),
                       nullptr);
  }
  auto folder = make_task_folder(task, shared.temp_dir, *job);
  if (!folder) return report_failure(shared, task, folder.error());
  if (is_upload_back(task) && !*folder) {
    // Another lane runs this very task (handed out twice); its folder is not ours to empty or to report on.
    return std::unexpected(Error(fmt::format("upload-back directory {} is in use by another attempt", job->output_dir)));
  }
  // However this attempt ends, its files serve no other: a later attempt starts from an empty folder, here or on
  // another worker. So the folder goes, then its lock.
  struct Cleaner {
    const std::optional<TaskFolder>& held;
    const protocol::WorkerTask& task;
    const core::JobConfig& job;
    Output& output;
    ~Cleaner() {
      if (held) clean_task_folder(task, job, output);
    }
  } cleaner{*folder, task, *job, *shared.output};

  // Opened once: the engine's looks and writes and the uploads all reach the task's files through it.
  auto output = core::OutputFolder::open(job->output_dir);
  if (!output) return report_failure(shared, task, output.error());
  auto row = download_task_panorama(engine, *job, *output, task, shared.lane_count, task_cancel, environment);
  // A cancelled task is the controller's (or Ctrl-C's) to hand out again.
  if (task_cancel.is_set()) return false;
  if (!row) return report_failure(shared, task, row.error());
  if (!*row) return false;
  return deliver_row(shared, task, *job, **row, output->get());
}

void sweep_stale_task_folders(std::string_view temp_dir, Output& output,
                              const platform::process::Environment& environment) {
  const std::string_view trimmed = trim(temp_dir);
  std::optional<fs::path> root;
  if (!trimmed.empty()) {
    root = fs::path(std::string(trimmed));
  } else {
    root = default_upload_back_root(environment);
  }
  if (!root) return;
  const StaleSweep sweep = remove_stale_task_folders(*root);
  for (const auto& [folder, error] : sweep.failed) {
    output.err(fmt::format("could not clean upload-back directory {}: {}", folder, error.message()));
  }
  if (sweep.removed > 0) {
    output.out(fmt::format("removed {} upload-back task folder(s) left by stopped attempts from {}", sweep.removed,
                           to_valid_utf8(root->native())));
  }
}

RealTaskRunner real_task_runner(std::shared_ptr<const core::Engine> engine) {
  return [engine = std::move(engine)](const LaneContext& lane, const protocol::WorkerTask& task,
                                      const CancelFlag& task_cancel) {
    return run_real_task(*engine, lane, task, task_cancel);
  };
}

std::shared_ptr<const core::Engine> make_task_engine() {
  return std::make_shared<const core::Engine>(
      core::provider_list(core::streetview_provider(), core::mapillary::mapillary_provider()));
}

}  // namespace garvik::worker
