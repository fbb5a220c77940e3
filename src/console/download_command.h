#pragma once
// `garvik-tui download`: one whole download job of the engine inside the console process, with no controller.
// plan_download turns the parsed options into a job (checks, proxy preflight, re-run of a previous run's failed
// items, resume guard); run_download runs and watches it, prints the summary and records the run in the history.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "console/cli.h"
#include "core/engine.h"
#include "core/job_config.h"
#include "platform/error/error.h"
#include "platform/process/environment.h"

namespace garvik::console {

struct ResizeChoice {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool operator==(const ResizeChoice&) const = default;
};

// "none", "no" or "original" (any case): no resize; else WIDTHxHEIGHT.
std::expected<ResizeChoice, Error> parse_resize(std::string_view text);

// "" for no filter, else " for categories [a, b]".
std::string retry_filter_note(const std::vector<std::string>& categories);

struct DownloadPlan {
  core::JobConfig config;
  std::vector<std::string> items;
  std::string job_id;  // "tui-" and a fresh UUID
};

// Every check before a job starts, in order; prints the proxy line and, for a retry or resume, the item count.
std::expected<DownloadPlan, Error> plan_download(const core::Engine& engine, const Download& options,
                                                 const platform::process::Environment& environment, std::ostream& out);

// Runs the job to its end with Ctrl-C and --cancel-after-ms cancelling it; prints the summary on `out` and the
// job's recent errors on `err`. Fails when the job failed, any item failed or a record file was not written.
std::expected<void, Error> run_download(const core::Engine& engine, DownloadPlan plan, const Download& options,
                                        const platform::process::Environment& environment, std::ostream& out,
                                        std::ostream& err);

// The whole subcommand: plan_download, then run_download.
std::expected<void, Error> run_download_command(const core::Engine& engine, const Download& options,
                                                const platform::process::Environment& environment, std::ostream& out,
                                                std::ostream& err);

}  // namespace garvik::console
