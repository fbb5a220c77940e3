#pragma once
// The download job commands: how a job is admitted, named, filed in the job table and addressed afterwards. The
// job itself runs in run_download_job on a thread of its own and outlives the request that started it; from then
// on it is reached only through the table, which only grows.
//
// Locks: the table lock first, then a job's status lock; both are held only for a lookup, an insertion or a short
// update, never while reading a file.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/registry.h"
#include "core/failed_retry_entry.h"
#include "core/inputs.h"
#include "core/job_config.h"
#include "core/job_preview.h"
#include "core/job_status.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::commands {

struct ConfigArgs {
  core::JobConfig config;
};

// The arguments of a start: the configuration, and the token the page made for this start, which the job keeps so
// that a page reloaded before the answer came finds the job by it.
struct StartArgs {
  core::JobConfig config;
  std::optional<std::string> start_token = std::nullopt;
};

struct PreflightArgs {
  core::JobConfig config;
  // The run is to go to a controller's workers rather than run here.
  bool on_workers = false;
};

struct RetryArgs {
  core::JobConfig config;
  std::string job_id;                         // the earlier job
  std::vector<std::string> retry_categories;  // none: every failed item
  // The earlier job ran on a controller's workers: its failed lists are the ones its end left in the output folder.
  bool from_output_folder = false;
  std::optional<std::string> start_token = std::nullopt;  // as for StartArgs
};

struct JobIdArgs {
  std::string job_id;
};

// What tells one job of the table from another without its id: where it writes, when it was filed, and the token of
// the start that filed it, when that start sent one.
struct JobEntry {
  std::string id;
  core::JobState state = core::JobState::queued;
  std::string output_dir;
  std::int64_t started_at_millis = 0;
  std::optional<std::string> start_token;
};

// The table's jobs, newest first, with the time of the answer on the same clock as their starts: a page that lost a
// start's answer (reloaded while it was on its way) finds the job its start filed by the token it sent with it.
struct JobList {
  std::vector<JobEntry> jobs;
  std::int64_t server_time_millis = 0;
};

// The input summary of the configuration's sources; reads them and writes nothing.
std::expected<core::InputSummary, Error> parse_panoids(const ConfigArgs& args, Services& services);

// The JobPreview of the configuration's inputs, for a run here or on a controller's workers; creates and writes
// nothing.
std::expected<core::JobPreview, Error> preflight_download(const PreflightArgs& args, Services& services);

// Checks the configuration, files a new job ("queued", stage "preflight") with the start's token and starts it;
// answers its id.
std::expected<std::string, Error> start_download(const StartArgs& args, Services& services);

// start_download, but only when an earlier run left a resumable checkpoint for these inputs and output folder.
std::expected<std::string, Error> resume_download(const StartArgs& args, Services& services);

// A new job from the configuration over the failed items of an earlier job, optionally only those whose category
// is one of the given ones (none or empty: all): a job of this engine's, or, from_output_folder, the run on workers
// whose lists the configuration's output folder holds. The earlier job is not touched.
std::expected<std::string, Error> retry_failed(const RetryArgs& args, Services& services);

// The job's status, its rates refreshed while it runs.
std::expected<core::JobStatus, Error> get_job_snapshot(const JobIdArgs& args, Services& services);

// Every job of the table, newest first.
std::expected<JobList, Error> list_download_jobs(const NoArgs& args, Services& services);

// Sets the job's cancel flag; a queued or running job turns "cancelling" at once.
std::expected<void, Error> cancel_job(const JobIdArgs& args, Services& services);

std::span<const Command> job_commands();

}  // namespace garvik::commands

namespace garvik::platform::json {

template <>
struct Record<commands::ConfigArgs> {
  using T = commands::ConfigArgs;
  static constexpr std::string_view name = "ConfigArgs";
  static constexpr auto fields = std::tuple{commands::field<commands::arg::Config>("config", &T::config)};
};

template <>
struct Record<commands::StartArgs> {
  using T = commands::StartArgs;
  static constexpr std::string_view name = "StartArgs";
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::Config>("config", &T::config),
      commands::field<commands::arg::StartToken>("startToken", &T::start_token),
  };
};

template <>
struct Record<commands::PreflightArgs> {
  using T = commands::PreflightArgs;
  static constexpr std::string_view name = "PreflightArgs";
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::Config>("config", &T::config),
      commands::field<commands::arg::Flag>("onWorkers", &T::on_workers),
  };
};

template <>
struct Record<commands::RetryArgs> {
  using T = commands::RetryArgs;
  static constexpr std::string_view name = "RetryArgs";
  static constexpr auto fields = std::tuple{
      commands::field<commands::arg::Config>("config", &T::config),
      commands::field<commands::arg::Text>("jobId", &T::job_id),
      commands::field<commands::arg::TextList>("retryCategories", &T::retry_categories),
      commands::field<commands::arg::Flag>("fromOutputFolder", &T::from_output_folder),
      commands::field<commands::arg::StartToken>("startToken", &T::start_token),
  };
};

template <>
struct Record<commands::JobEntry> {
  using T = commands::JobEntry;
  static constexpr std::string_view name = "JobEntry";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("state", &T::state),
      required("outputDir", &T::output_dir),
      required("startedAtMillis", &T::started_at_millis),
      optional("startToken", &T::start_token).omit_when_absent(),
  };
};

template <>
struct Record<commands::JobList> {
  using T = commands::JobList;
  static constexpr std::string_view name = "JobList";
  static constexpr auto fields =
      std::tuple{required("jobs", &T::jobs), required("serverTimeMillis", &T::server_time_millis)};
};

template <>
struct Record<commands::JobIdArgs> {
  using T = commands::JobIdArgs;
  static constexpr std::string_view name = "JobIdArgs";
  static constexpr auto fields = std::tuple{commands::field<commands::arg::Text>("jobId", &T::job_id)};
};

}  // namespace garvik::platform::json
