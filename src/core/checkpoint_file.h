#pragma once
// A job's checkpoint file (.garvik/tasks/<jobId>.checkpoint.json in its output directory), the shared JobContext
// its writers read, the throttle that spaces progress checkpoints, and the lookup of a resumable checkpoint for the
// same inputs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/download_checkpoint.h"
#include "core/job_config.h"
#include "core/job_preview.h"
#include "core/manifest_row.h"
#include "core/recorded_rows.h"
#include "core/output_folder.h"
#include "core/wall_clock.h"
#include "platform/error/error.h"

namespace garvik::core {

// Allows a progress checkpoint only after at least 10 new completed items and 5 whole seconds since the last one
// (monotonic clock), and never sooner than twenty times what writing the last one took: a checkpoint grows with
// the job, and its rewrites must not come to take over a long job's time. Test and update happen under one lock,
// so of simultaneous callers exactly one is allowed.
class CheckpointThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit CheckpointThrottle(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)), last_at_(clock_()) {}

  bool should_persist(std::uint64_t completed, bool force);
  // How long the checkpoint just allowed took to build and write.
  void took(std::chrono::steady_clock::duration spent);

 private:
  Clock clock_;
  std::mutex mutex_;
  std::uint64_t last_completed_ = 0;
  std::chrono::steady_clock::time_point last_at_;
  std::chrono::steady_clock::duration last_cost_{0};
};

// A job's read-mostly context, built once by the job task and shared by its items and its writer.
struct JobContext {
  JobConfig config;
  std::filesystem::path checkpoint_path;
  // The job's open output folder, the one way its checkpoint and run summary are written: without it they are not.
  std::shared_ptr<const OutputFolder> folder = nullptr;
  std::string job_id;
  std::string input_hash;
  std::uint64_t item_count = 0;
  std::int64_t created_at_millis = 0;
  const platform::sync::Clock* clock = &platform::sync::system_clock();  // the times the checkpoint records
  mutable CheckpointThrottle persist_throttle;
};

// The error of a record write for a context that holds no open folder.
inline constexpr std::string_view no_open_folder_text = "the job's output folder is not open";

bool should_persist_progress(const JobContext& context, std::uint64_t completed, bool force);

std::filesystem::path checkpoint_path(const std::filesystem::path& output_dir, std::string_view job_id);

struct CheckpointOutputPaths {
  std::optional<std::filesystem::path> manifest;
  std::optional<std::filesystem::path> run_summary;
  std::optional<std::filesystem::path> failed_list;
  std::optional<std::filesystem::path> failed_retry;
};

// The checkpoint of the rows so far. The file is replaced atomically, and a proxy's credentials are not stored.
std::expected<void, Error> write_checkpoint(const JobContext& context, const RecordedRows& rows,
                                            std::string_view state, std::string_view stage,
                                            const CheckpointOutputPaths& outputs = {});
// The two halves of that: the file's text, built straight from the compact rows (its owner holds their lock only
// this long), and its atomic write.
std::string checkpoint_text(const JobContext& context, const RecordedRows& rows, std::string_view state,
                            std::string_view stage, const CheckpointOutputPaths& outputs = {});
std::expected<void, Error> write_checkpoint_text(const JobContext& context, std::string_view text);

// Removes the temporaries of the job's own checkpoint that are still beside it ("<jobId>.checkpoint.json.tmp-...",
// regular files only): once the job's last checkpoint is written none of its writers is left, so whatever remains
// (one carried back by a tasks folder moved away and back while a checkpoint was being written, say) is debris.
void remove_checkpoint_temporaries(const JobContext& context);

// The newest unfinished checkpoint of the same inputs in the output directory, or none: none either when a later run
// of the same inputs completed, or when the newest one has no item left to do.
std::optional<ResumableCheckpoint> find_resumable_checkpoint(const std::filesystem::path& output_dir,
                                                             std::string_view input_hash);
// The same in a folder already open.
std::optional<ResumableCheckpoint> find_resumable_checkpoint(const OutputFolder& folder, std::string_view input_hash);
ResumableCheckpoint resumable_checkpoint_summary(CountedCheckpoint counted, const std::filesystem::path& path);


}  // namespace garvik::core
