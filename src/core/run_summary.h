#pragma once
// download_run_summary.json: which job this was and how it ended, its settings, how its items ended and where its
// other files are. Written at every ending of a job; never fails.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/checkpoint_file.h"
#include "core/job_status.h"
#include "core/manifest_row.h"
#include "platform/json/value.h"

namespace garvik::core {

inline constexpr std::string_view run_summary_file_name = "download_run_summary.json";
inline constexpr std::string_view app_version = "0.4.2";

struct RunSummaryPaths {
  std::optional<std::filesystem::path> manifest;
  std::optional<std::filesystem::path> failed_list;
  std::optional<std::filesystem::path> failed_retry;
};

// The summary object (every object's keys in ascending order).
platform::json::Value build_run_summary(const std::filesystem::path& output_dir, const JobContext& context,
                                        const RecordedRows& rows, std::string_view status,
                                        std::int64_t finished_at_millis, const RunSummaryPaths& paths);

// Writes the summary (replacing the file atomically); its path, or why it was not written.
std::expected<std::filesystem::path, RecordFileError> write_run_summary(const std::filesystem::path& output_dir,
                                                       const JobContext& context, const RecordedRows& rows,
                                                       std::string_view status, std::int64_t finished_at_millis,
                                                       const RunSummaryPaths& paths);

}  // namespace garvik::core
