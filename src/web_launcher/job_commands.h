#pragma once
// The download job commands: how a job is admitted, named, filed in the job table and addressed afterwards. The
// job itself runs in run_download_job on a thread of its own and outlives the request that started it; from then
// on it is reached only through the table, which only grows.
//
// Locks: the table lock first, then a job's status lock; both are held only for a lookup, an insertion or a short
// update, never while reading a file.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failed_retry_entry.h"
#include "core/job_config.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "web_launcher/dispatcher.h"

namespace garvik::web_launcher {

// The JobPreview of the configuration's inputs; creates and writes nothing.
std::expected<platform::json::Value, Error> preflight_download(const core::JobConfig& config,
                                                               const platform::process::Environment& environment);

// Checks the configuration, files a new job ("queued", stage "preflight") and starts it; answers its id.
std::expected<std::string, Error> start_download(const core::JobConfig& config, CommandContext& context);

// start_download, but only when an earlier run left a resumable checkpoint for these inputs and output folder.
std::expected<std::string, Error> resume_download(const core::JobConfig& config, CommandContext& context);

// A new job from `config` over the failed items of an earlier job, optionally only those whose category is one of
// `categories` (none or empty: all). The earlier job is not touched.
std::expected<std::string, Error> retry_failed(core::JobConfig config, std::string_view previous_job_id,
                                               const std::vector<std::string>& categories, CommandContext& context);

// The job's status as a JSON value, its rates refreshed while it runs.
std::expected<platform::json::Value, Error> get_job_snapshot(std::string_view job_id, WebAppState& state);

// Sets the job's cancel flag; a queued or running job turns "cancelling" at once.
std::expected<void, Error> cancel_job(std::string_view job_id, WebAppState& state);

// Ids kept from a failed-retries list: every entry's id in file order when no categories are given, else those
// whose category is one of them. Duplicates stay.
std::vector<std::string> select_retry_panoids(const std::vector<core::FailedRetryEntry>& entries,
                                              const std::vector<std::string>& categories);

}  // namespace garvik::web_launcher
