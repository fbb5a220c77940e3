#pragma once
// Panorama id inputs: the id rule, extraction of ids from typed-in text and from txt, csv and json files, and the
// merged, de-duplicated list of a job's ids. Synchronous; no state between calls.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/job_config.h"
#include "core/job_preview.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/process/environment.h"

namespace garvik::core {

// After stripping white space: 10 to 128 ASCII letters, digits, '_' or '-', and not digits alone.
bool is_panoid(std::string_view text);

struct ExtractedIds {
  std::vector<std::string> ids;  // in order, repeats kept
  std::uint64_t invalid_count = 0;
};

// Tries JSON, then CSV, then line mode; the extension is the input file's (none for typed-in text).
ExtractedIds extract_panoids(std::string_view text, std::optional<std::string_view> extension);

// Appends the ids found in a parsed JSON value.
void panoids_from_json(const platform::json::Value& value, std::vector<std::string>& out, bool accept_strings);

// The job's distinct ids in first-seen order, with duplicate and invalid counts.
std::expected<InputSummary, Error> load_job_inputs(const JobConfig& config);
std::expected<InputSummary, Error> load_mapillary_inputs(const JobConfig& config);

// Checks the source size mode and the provider (and, for Mapillary, its options).
std::expected<void, Error> validate_job_source(
    const JobConfig& config, const platform::process::Environment& env = platform::process::process_environment());

}  // namespace garvik::core
