#pragma once
// The preflight answer for a configuration and the inputs loaded for it: counts, estimates, the settings as the job
// will use them, the state of the output directory, a resumable checkpoint and warnings. Only reads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/job_config.h"
#include "core/job_preview.h"
#include "platform/process/environment.h"

namespace garvik::core {

// Items a job works on at once: chosen from the item count with autoWorkers, else workers kept within 1..256.
std::uint64_t normalized_workers(const JobConfig& config, std::uint64_t item_count);

// The settings no job can start with, whatever its inputs: a source size mode other than manual or auto, a naming
// template whose names would not be written as recorded or that renders names no job's file may take
// (check_template_names). The start refuses them; the preview names the same reason
// among its warnings and cannot start.
std::expected<void, Error> check_job_settings(const JobConfig& config);

// Where a previewed job is to run: here, or on a controller's workers, whose tasks take the zoom a worker gives them.
// Either run keeps the panoramas the folder already holds by one rule (scan_existing_outputs), so both count alike.
enum class RunPlace { local, workers };

JobPreview preview_job(const JobConfig& config, const InputSummary& inputs,
                       const platform::process::Environment& env = platform::process::process_environment(),
                       RunPlace place = RunPlace::local);

inline constexpr std::string_view parent_missing_text = "Parent directory does not exist.";
inline constexpr std::string_view not_a_folder_text = "Output path exists but is not a directory.";

// The output folder as a job would meet it: its status word ("missing", "creatable", "ready", "blocked") and
// message. Beyond a missing parent or a file in the way, a folder is blocked when its records cannot be kept there
// (records_folder_unusable), when this process could not write in it, or make it in its parent, or when another job
// writes it now (output_folder_busy, in the words a job's start is refused with), so that every folder the preview
// lets through is one the job can open and lock. Only reads.
struct OutputDirCheck {
  std::string status;
  std::string message;
  bool is_directory = false;
};
OutputDirCheck check_output_dir(std::string_view configured);

// What to do about a blocked folder whose message names no way on: a relative path is taken from the server's
// working folder (named), a missing parent is to be made first, a file is no folder. Empty when the message says it.
std::string output_dir_next_step(const OutputDirCheck& check, std::string_view configured);

// The refusal of a blocked folder: its message and, after it, the next step; none when the folder can take a job.
// The start refuses in these words what the preview blocks, so the two never disagree.
std::optional<std::string> output_dir_refusal(const OutputDirCheck& check, std::string_view configured);

// The same for a preview of `configured`. A resume asks this before it looks for a checkpoint there, so every folder
// the preview refuses is refused by the resume in the same words, and never reads as one without a checkpoint.
std::optional<std::string> output_folder_refusal(const JobPreview& preview, std::string_view configured);

}  // namespace garvik::core
