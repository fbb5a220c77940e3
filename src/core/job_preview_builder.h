#pragma once
// The preflight answer for a configuration and the inputs loaded for it: counts, estimates, the settings as the job
// will use them, the state of the output directory, a resumable checkpoint and warnings. Only reads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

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

JobPreview preview_job(const JobConfig& config, const InputSummary& inputs,
                       const platform::process::Environment& env = platform::process::process_environment());

// Why the previewed output folder cannot take a job as it stands (its `.garvik` is not a plain folder, say), in the
// preview's words; none when it can. A resume asks this before it looks for a checkpoint there, so every folder the
// preview refuses is refused by the resume in the same words, and never reads as one without a checkpoint.
std::optional<std::string> output_folder_refusal(const JobPreview& preview);

}  // namespace garvik::core
