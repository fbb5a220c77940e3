#pragma once
// The preflight replies: InputSummary (what a configuration's inputs yield, the reply of parse_panoids), JobPreview
// (the reply of preflight_download) and ResumableCheckpoint (a resumable checkpoint found for the same inputs).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/record.h"

namespace garvik::core {

namespace json = platform::json;

struct InputSummary {
  std::uint64_t count = 0;
  std::uint64_t duplicate_count = 0;
  std::uint64_t invalid_count = 0;
  std::vector<std::string> sample;   // the first 8 ids
  std::vector<std::string> panoids;  // every id; left out of the JSON form when empty
  // The first 8 lines that held no id, each "line 3: text" (typed-in) or "ids.txt, line 3: text"; left out when none.
  std::vector<std::string> invalid_lines;

  bool operator==(const InputSummary&) const = default;
};

struct ResumableCheckpoint {
  std::string job_id;
  std::string state;
  std::string checkpoint_path;
  std::int64_t updated_at_millis = 0;
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t skipped_existing = 0;
  std::uint64_t failed = 0;
  std::uint64_t unfinished = 0;

  bool operator==(const ResumableCheckpoint&) const = default;
};

struct JobPreview {
  bool can_start = false;
  std::uint64_t source_count = 0;
  std::uint64_t duplicate_count = 0;
  std::uint64_t invalid_count = 0;
  std::uint64_t existing_matching_count = 0;
  std::vector<std::string> warnings;
  std::vector<std::string> template_unknown_tokens;
  std::uint64_t estimated_tile_requests = 0;
  std::uint64_t estimated_pixels_per_panoid = 0;
  std::uint64_t normalized_workers = 0;
  std::uint8_t normalized_jpeg_quality = 0;
  std::uint64_t normalized_timeout_secs = 0;
  std::string output_dir_status;
  std::string output_dir_message;
  std::optional<ResumableCheckpoint> resumable_checkpoint;
  // Where the first input's image would be written (the output folder joined with the name the template renders
  // for it, other metadata taken from an example panorama); none for Mapillary, whose paths follow the image.
  std::optional<std::string> sample_output_path;

  bool operator==(const JobPreview&) const = default;
};

}  // namespace garvik::core

template <>
struct garvik::platform::json::Record<garvik::core::InputSummary> {
  using S = garvik::core::InputSummary;
  static constexpr std::string_view name = "InputSummary";
  static constexpr auto fields = std::tuple{
      required("count", &S::count),
      required("duplicateCount", &S::duplicate_count),
      required("invalidCount", &S::invalid_count),
      required("sample", &S::sample),
      defaulted("panoids", &S::panoids, [] { return std::vector<std::string>{}; }).omit_when_empty(),
      defaulted("invalidLines", &S::invalid_lines, [] { return std::vector<std::string>{}; }).omit_when_empty(),
  };
};

template <>
struct garvik::platform::json::Record<garvik::core::ResumableCheckpoint> {
  using R = garvik::core::ResumableCheckpoint;
  static constexpr std::string_view name = "ResumableCheckpoint";
  static constexpr auto fields = std::tuple{
      required("jobId", &R::job_id),
      required("state", &R::state),
      required("checkpointPath", &R::checkpoint_path),
      required("updatedAtMillis", &R::updated_at_millis),
      required("total", &R::total),
      required("completed", &R::completed),
      required("skippedExisting", &R::skipped_existing),
      required("failed", &R::failed),
      required("unfinished", &R::unfinished),
  };
};

template <>
struct garvik::platform::json::Record<garvik::core::JobPreview> {
  using P = garvik::core::JobPreview;
  static constexpr std::string_view name = "JobPreview";
  static constexpr auto fields = std::tuple{
      required("canStart", &P::can_start),
      required("sourceCount", &P::source_count),
      required("duplicateCount", &P::duplicate_count),
      required("invalidCount", &P::invalid_count),
      required("existingMatchingCount", &P::existing_matching_count),
      required("warnings", &P::warnings),
      required("templateUnknownTokens", &P::template_unknown_tokens),
      required("estimatedTileRequests", &P::estimated_tile_requests),
      required("estimatedPixelsPerPanoid", &P::estimated_pixels_per_panoid),
      required("normalizedWorkers", &P::normalized_workers),
      required("normalizedJpegQuality", &P::normalized_jpeg_quality),
      required("normalizedTimeoutSecs", &P::normalized_timeout_secs),
      required("outputDirStatus", &P::output_dir_status),
      required("outputDirMessage", &P::output_dir_message),
      optional("resumableCheckpoint", &P::resumable_checkpoint),
      optional("sampleOutputPath", &P::sample_output_path),
  };
};
