#include "commands/job_commands.h"

#include <algorithm>
#include <mutex>

#include "core/download_job.h"
#include "core/failed_retry_entry.h"
#include "core/inputs.h"
#include "core/job_preview_builder.h"
#include "core/live_status.h"
#include "core/manifest_files.h"
#include "platform/fs/file.h"
#include "platform/json/record.h"
#include "platform/text/utf8.h"
#include "platform/text/uuid.h"

namespace garvik::commands {

namespace json = platform::json;

namespace {

// Failures of the engine's operations carry causes; the browser sees only the outermost message.
Error outermost(const Error& error) { return Error(error.message()); }

Error job_not_found() { return Error("Job was not found."); }

}  // namespace

std::expected<core::InputSummary, Error> parse_panoids(const ConfigArgs& args, Services& services) {
  auto summary = services.engine.load_inputs(args.config);
  if (!summary) return std::unexpected(outermost(summary.error()));
  return summary;
}

std::expected<core::JobPreview, Error> preflight_download(const PreflightArgs& args, Services& services) {
  auto inputs = services.engine.load_inputs(args.config);
  if (!inputs) return std::unexpected(outermost(inputs.error()));
  return core::preview_job(args.config, *inputs, services.environment,
                           args.on_workers ? core::RunPlace::workers : core::RunPlace::local);
}

std::expected<std::string, Error> start_download(const StartArgs& args, Services& services) {
  const core::JobConfig& config = args.config;
  if (auto valid = services.engine.validate_source(config, services.environment); !valid) {
    return std::unexpected(outermost(valid.error()));
  }
  auto inputs = services.engine.load_inputs(config);
  if (!inputs) return std::unexpected(outermost(inputs.error()));
  std::vector<std::string> ids = std::move(inputs->panoids);
  const bool finds_own_items = (*services.engine.provider(config.provider))->finds_own_items(config);
  if (ids.empty() && !finds_own_items) return std::unexpected(Error("No panoids found in selected sources."));
  if (platform::text::trim(config.output_dir).empty()) return std::unexpected(Error("Output directory is required."));
  // The folder the preview would block is refused here in its words, so a start the page offers is one the job
  // can make, and a folder it could not write, or one another job writes, fails now, with the way on, rather than in
  // the job's first step. The job itself takes the lock and refuses alike should another job get there first.
  if (auto refused = core::output_dir_refusal(core::check_output_dir(config.output_dir), config.output_dir)) {
    return std::unexpected(Error(std::move(*refused)));
  }

  const std::string job_id = platform::text::new_uuid_v4();
  JobHandle handle{core::new_job_status(job_id, ids.size(), config.output_dir, services.unix_millis()),
                   platform::sync::CancelFlag(), args.start_token};
  core::DownloadJobInputs job{config, std::move(ids), handle.status, handle.cancel_flag, &services.environment};
  // The job is filed only once its thread exists, so a start that fails leaves nothing behind; the job touches
  // only its own status, which nobody can ask for before the id is answered.
  auto started = services.job_threads.spawn(handle.cancel_flag, [&engine = services.engine, job = std::move(job)]() mutable {
    engine.run_job(std::move(job));
  });
  if (!started) return std::unexpected(started.error());
  std::lock_guard lock(services.jobs.mutex);
  services.jobs.jobs.emplace(job_id, std::move(handle));
  return job_id;
}

std::expected<std::string, Error> resume_download(const StartArgs& args, Services& services) {
  {
    // The ids are let go before the start reads them again: a million of them are held once at a time.
    auto inputs = services.engine.load_inputs(args.config);
    if (!inputs) return std::unexpected(outermost(inputs.error()));
    const core::JobPreview preview = core::preview_job(args.config, *inputs, services.environment);
    if (auto refused = core::output_folder_refusal(preview, args.config.output_dir)) {
      return std::unexpected(Error(std::move(*refused)));
    }
    if (!preview.resumable_checkpoint) {
      return std::unexpected(Error("No resumable checkpoint was found for this input and output directory."));
    }
  }
  return start_download(args, services);
}

std::expected<std::string, Error> retry_failed(const RetryArgs& args, Services& services) {
  std::optional<std::string> retry_path;
  std::optional<std::string> list_path;
  if (args.from_output_folder) {
    // A run on workers is no job of this engine's: its end left its lists in the folder, as garvik-tui finds them.
    auto found = core::find_failed_list(args.config.output_dir);
    if (!found) return std::unexpected(found.error());
    retry_path = found->string();
  } else {
    std::lock_guard table(services.jobs.mutex);
    const auto it = services.jobs.jobs.find(args.job_id);
    if (it == services.jobs.jobs.end()) return std::unexpected(Error("Previous job was not found."));
    std::lock_guard status(it->second.status->mutex);
    retry_path = it->second.status->status.failed_retry_path;
    list_path = it->second.status->status.failed_list_path;
  }
  const std::optional<std::string>& list_file = retry_path ? retry_path : list_path;
  if (!list_file) return std::unexpected(Error("No failed panoid list is available for this job."));

  core::JobConfig config = args.config;
  config.mapillary.bbox.reset();  // a retry never repeats an area fetch
  if (list_file->ends_with(".json")) {
    // The list lies in the user's folder: whatever stands at its name is refused at once, never read without end.
    auto selection = core::select_failed_retries(*list_file, config.provider, args.retry_categories);
    if (!selection) return std::unexpected(outermost(selection.error()));
    if (selection->other_source) return std::unexpected(Error("重试记录的数据来源与当前选择不一致"));
    if (selection->count == 0) return std::unexpected(Error("No failed panoids matched the selected retry filters."));
    config.input_paths.clear();
    config.inline_panoids = std::move(selection->ids);
  } else {
    config.input_paths = {*list_file};
    config.inline_panoids.clear();
  }
  return start_download(StartArgs{std::move(config), args.start_token}, services);
}

std::expected<core::JobStatus, Error> get_job_snapshot(const JobIdArgs& args, Services& services) {
  std::lock_guard table(services.jobs.mutex);
  const auto it = services.jobs.jobs.find(args.job_id);
  if (it == services.jobs.jobs.end()) return std::unexpected(job_not_found());
  return core::refreshed_job_status(*it->second.status, services.unix_millis());
}

std::expected<JobList, Error> list_download_jobs(const NoArgs&, Services& services) {
  JobList list;
  {
    std::lock_guard table(services.jobs.mutex);
    list.jobs.reserve(services.jobs.jobs.size());
    for (const auto& [id, handle] : services.jobs.jobs) {
      std::lock_guard status(handle.status->mutex);
      const core::JobStatus& job = handle.status->status;
      list.jobs.push_back(JobEntry{id, job.state, job.output_dir, job.started_at_millis, handle.start_token});
    }
  }
  std::ranges::sort(list.jobs, [](const JobEntry& a, const JobEntry& b) {
    return a.started_at_millis != b.started_at_millis ? a.started_at_millis > b.started_at_millis : a.id < b.id;
  });
  list.server_time_millis = services.unix_millis();
  return list;
}

std::expected<void, Error> cancel_job(const JobIdArgs& args, Services& services) {
  std::lock_guard table(services.jobs.mutex);
  const auto it = services.jobs.jobs.find(args.job_id);
  if (it == services.jobs.jobs.end()) return std::unexpected(job_not_found());
  it->second.cancel_flag.set();
  core::LiveJobStatus& live = *it->second.status;
  std::lock_guard status(live.mutex);
  if (live.status.state == core::JobState::running || live.status.state == core::JobState::queued) {
    const std::int64_t now = services.unix_millis();
    live.status.state = core::JobState::cancelling;
    live.status.cancelling_started_at_millis = now;
    live.status.last_cancel_check_millis = now;
  }
  return {};
}

std::span<const Command> job_commands() {
  static constexpr Command table[] = {
      command<parse_panoids>("parse_panoids"),
      command<preflight_download>("preflight_download"),
      command<start_download>("start_download"),
      command<resume_download>("resume_download"),
      command<retry_failed>("retry_failed"),
      command<get_job_snapshot>("get_job_snapshot"),
      command<list_download_jobs>("list_download_jobs"),
      command<cancel_job>("cancel_job"),
  };
  return table;
}

}  // namespace garvik::commands
