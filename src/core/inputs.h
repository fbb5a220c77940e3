#pragma once
// Panorama id inputs: the id rule, extraction of ids from typed-in text and from txt, csv and json files, and the
// merged, de-duplicated list of a job's ids. Synchronous; no state between calls.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/job_config.h"
#include "core/job_preview.h"
#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::core {

// After stripping white space: 10 to 128 ASCII letters, digits, '_' or '-', and not digits alone.
bool is_panoid(std::string_view text);

struct ExtractedIds {
  std::vector<std::string> ids;  // in order, repeats kept
  std::uint64_t invalid_count = 0;
  // The first ignored lines (at most max_invalid_lines_shown): their number, from 1, and their text, shortened.
  std::vector<std::pair<std::uint64_t, std::string>> invalid_lines;
};

inline constexpr std::size_t max_invalid_lines_shown = 8;

// Tries JSON, then CSV, then line mode; the extension is the input file's (none for typed-in text).
ExtractedIds extract_panoids(std::string_view text, std::optional<std::string_view> extension);

// Appends the ids found in a parsed JSON value.
void panoids_from_json(const platform::json::Value& value, std::vector<std::string>& out, bool accept_strings);

// The distinct panorama ids of the job's input files and typed-in text in first-seen order, with duplicate and
// invalid counts.
std::expected<InputSummary, Error> load_panoid_inputs(const JobConfig& config);

}  // namespace garvik::core
