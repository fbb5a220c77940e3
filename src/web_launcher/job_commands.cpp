/*
 * Turns download requests into running jobs and answers later questions about them by id. Resume
 * and retry are steps in front of start_download: resume first demands a checkpoint, retry
 * rewrites the configuration's inputs, and then the common path validates, loads the ids, spawns
 * the thread and files the handle. The running job and the filed handle are given the same status
 * and cancel flag, which is how snapshots and cancellation reach a job after its request has
 * ended. Failures return as Error values and leave the table as it was.
 */
#include "web_launcher/job_commands.h"

#include <algorithm>
#include <mutex>

#include "core/download_job.h"
#include "core/failed_retry_entry.h"
#include "core/inputs.h"
#include "core/job_preview_builder.h"
#include "core/live_status.h"
#include "core/wall_clock.h"
#include "platform/fs/file.h"
#include "platform/json/record.h"
#include "platform/text/utf8.h"
#include "platform/text/uuid.h"

namespace garvik::web_launcher {

namespace json = platform::json;

namespace {

// Failures of the engine's operations carry causes; the browser sees only the outermost message.
Error outermost(const Error& error) { return Error(error.message()); }

Error job_not_found() { return Error("Job was not found."); }

}  // namespace

// Success here does not promise a start: source validation, the refusal of an empty id list and
// the output directory check belong to start_download and are not run here.
std::expected<json::Value, Error> preflight_download(const core::JobConfig& config,
                                                     const platform::process::Environment& environment) {
  auto inputs = core::load_job_inputs(config);
  if (!inputs) return std::unexpected(outermost(inputs.error()));
  return json::to_value(core::preview_job(config, *inputs, environment));
}

// Every check comes before the id is made, so a refused request has no job to look up. The inputs
// are loaded before the table lock is taken, so slow files do not hold up other commands.
std::expected<std::string, Error> start_download(const core::JobConfig& config, CommandContext& context) {
  if (auto valid = core::validate_job_source(config, context.environment); !valid) {
    return std::unexpected(outermost(valid.error()));
  }
  auto inputs = core::load_job_inputs(config);
  if (!inputs) return std::unexpected(outermost(inputs.error()));
  std::vector<std::string> ids = std::move(inputs->panoids);
  // An area job may start without ids: provider "mapillary" with a bbox and an empty list passes
  // and is filed with a count of 0, while the same empty list without a bbox is refused.
  const bool area_job = config.provider == "mapillary" && config.mapillary.bbox.has_value();
  if (ids.empty() && !area_job) return std::unexpected(Error("No panoids found in selected sources."));
  if (platform::text::trim(config.output_dir).empty()) return std::unexpected(Error("Output directory is required."));

  const std::string job_id = platform::text::new_uuid_v4();
  // The count has to be read here, because the next statement moves ids away.
  JobHandle handle{core::new_job_status(job_id, ids.size(), config.output_dir, core::unix_millis_now()),
                   platform::sync::CancelFlag()};
  // The job gets a plain pointer to the environment, so that object must outlive the job's thread
  // and not just this request.
  core::DownloadJobInputs job{config, std::move(ids), handle.status, handle.cancel_flag, &context.environment};
  // The job is filed only once its thread exists, so a start that fails leaves nothing behind; the job touches
  // only its own status, which nobody can ask for before the id is answered.
  auto started = context.runtime.jobs.spawn(handle.cancel_flag, [job = std::move(job)]() mutable {
    // Being mutable, the lambda may move its captured job out, which makes it good for a single
    // call.
    core::run_download_job(std::move(job));
  });
  if (!started) return std::unexpected(started.error());
  // The job may already be running, or even finished, by now. The handle is filed all the same, so
  // its last status can still be asked for.
  std::lock_guard lock(context.state.jobs_mutex);
  context.state.jobs.emplace(job_id, std::move(handle));
  return job_id;
}

// The inputs loaded here serve only the checkpoint lookup; start_download loads them again from
// the same configuration.
std::expected<std::string, Error> resume_download(const core::JobConfig& config, CommandContext& context) {
  auto inputs = core::load_job_inputs(config);
  if (!inputs) return std::unexpected(outermost(inputs.error()));
  if (!core::preview_job(config, *inputs, context.environment).resumable_checkpoint) {
    return std::unexpected(Error("No resumable checkpoint was found for this input and output directory."));
  }
  return start_download(config, context);
}

// Categories are compared as exact text. Entries (a, "x"), (b, "y"), (a, "x") with categories
// {"x"} give a, a; a category that matches nothing gives an empty list, which retry_failed turns
// into an error.
std::vector<std::string> select_retry_panoids(const std::vector<core::FailedRetryEntry>& entries,
                                              const std::vector<std::string>& categories) {
  std::vector<std::string> kept;
  for (const auto& entry : entries) {
    if (categories.empty() || std::ranges::find(categories, entry.category) != categories.end()) {
      kept.push_back(entry.panoid);
    }
  }
  return kept;
}

// The configuration is taken by value because its inputs are rewritten below. Provider and output
// directory come from this request, not from the earlier job.
std::expected<std::string, Error> retry_failed(core::JobConfig config, std::string_view previous_job_id,
                                               const std::vector<std::string>& categories, CommandContext& context) {
  std::optional<std::string> retry_path;
  std::optional<std::string> list_path;
  {
    std::lock_guard table(context.state.jobs_mutex);
    const auto it = context.state.jobs.find(std::string(previous_job_id));
    if (it == context.state.jobs.end()) return std::unexpected(Error("Previous job was not found."));
    // Both paths are copied out while the two locks are held, so the file can be read afterwards
    // without a lock or the iterator.
    std::lock_guard status(it->second.status->mutex);
    retry_path = it->second.status->status.failed_retry_path;
    list_path = it->second.status->status.failed_list_path;
  }
  // The retry file is preferred because its entries carry provider and category; the plain list is
  // the fallback.
  const std::optional<std::string>& list_file = retry_path ? retry_path : list_path;
  if (!list_file) return std::unexpected(Error("No failed panoid list is available for this job."));

  config.mapillary.bbox.reset();  // a retry never repeats an area fetch
  if (list_file->ends_with(".json")) {
    auto text = platform::fs::read_file(*list_file);
    if (!text) return std::unexpected(outermost(text.error()));
    auto entries = json::read_text<std::vector<core::FailedRetryEntry>>(*text);
    if (!entries) return std::unexpected(outermost(entries.error()));
    // One entry from another provider refuses the whole retry. This runs before the category
    // filter, so an entry the filter would have dropped counts too.
    const bool other_source = std::ranges::any_of(
        *entries, [&](const core::FailedRetryEntry& entry) { return entry.provider != config.provider; });
    if (other_source) return std::unexpected(Error("重试记录的数据来源与当前选择不一致"));
    const std::vector<std::string> kept = select_retry_panoids(*entries, categories);
    if (kept.empty()) return std::unexpected(Error("No failed panoids matched the selected retry filters."));
    // The old input paths must go, or their ids would be loaded beside the retried ones.
    config.input_paths.clear();
    std::string joined;
    for (const auto& id : kept) {
      // The separator goes in front of each id but the first: a, b, c become "a\nb\nc" with no
      // trailing line break.
      if (!joined.empty()) joined += '\n';
      joined += id;
    }
    config.inline_panoids = std::move(joined);
  } else {
    // Any other file name is handed on as an ordinary input file, replacing the inline ids; the
    // categories are not consulted on this path.
    config.input_paths = {*list_file};
    config.inline_panoids.clear();
  }
  return start_download(config, context);
}

// The table lock is held until the snapshot is built, so a start that wants to file its job waits
// that long.
std::expected<json::Value, Error> get_job_snapshot(std::string_view job_id, WebAppState& state) {
  std::lock_guard table(state.jobs_mutex);
  const auto it = state.jobs.find(std::string(job_id));
  if (it == state.jobs.end()) return std::unexpected(job_not_found());
  return core::job_snapshot(*it->second.status, core::unix_millis_now());
}

std::expected<void, Error> cancel_job(std::string_view job_id, WebAppState& state) {
  std::lock_guard table(state.jobs_mutex);
  const auto it = state.jobs.find(std::string(job_id));
  if (it == state.jobs.end()) return std::unexpected(job_not_found());
  it->second.cancel_flag.set();
  core::LiveJobStatus& live = *it->second.status;
  std::lock_guard status(live.mutex);
  // A finished job keeps its final state, and a second cancel keeps the first cancelling time.
  // Both calls still succeed, so cancelling can be repeated.
  if (live.status.state == "running" || live.status.state == "queued") {
    const std::int64_t now = core::unix_millis_now();
    live.status.state = "cancelling";
    live.status.cancelling_started_at_millis = now;
    live.status.last_cancel_check_millis = now;
  }
  return {};
}

}  // namespace garvik::web_launcher
