#include "core/job_preview_builder.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "core/checkpoint_file.h"
#include "core/download_job.h"
#include "core/existing_outputs.h"
#include "core/file_name_rule.h"
#include "core/input_hash.h"
#include "core/mapillary_checks.h"
#include "core/naming.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace fs = std::filesystem;

namespace {

struct OutputDirState {
  std::string status;
  std::string message;
  bool is_directory = false;
};

OutputDirState inspect_output_dir(std::string_view configured) {
  std::string_view trimmed = platform::text::trim(configured);
  if (trimmed.empty()) return {"missing", "Choose an output directory before starting."};
  fs::path dir(trimmed);
  std::error_code ec;
  auto status = fs::status(dir, ec);
  if (ec || !fs::exists(status)) {
    fs::path parent = dir.parent_path();
    std::error_code parent_ec;
    if (!parent.empty() && fs::exists(fs::status(parent, parent_ec)) && !parent_ec) {
      return {"creatable", "Output directory will be created."};
    }
    return {"blocked", "Parent directory does not exist."};
  }
  if (fs::is_directory(status)) {
    if (auto unusable = records_folder_unusable(dir)) return {"blocked", std::move(*unusable)};
    return {"ready", "Output directory already exists.", true};
  }
  return {"blocked", "Output path exists but is not a directory."};
}

std::uint64_t tiles_per_panorama(std::uint8_t zoom) {
  unsigned z = std::min<unsigned>(zoom, 6);
  if (z == 0) return 1;
  return (std::uint64_t{1} << z) * (std::uint64_t{1} << (z - 1));
}

}  // namespace

std::uint64_t normalized_workers(const JobConfig& config, std::uint64_t item_count) {
  if (config.auto_workers) {
    if (item_count < 25) return 6;
    if (item_count < 200) return 12;
    if (item_count < 1000) return 20;
    if (item_count < 5000) return 32;
    return 48;
  }
  return std::clamp<std::uint64_t>(config.workers, 1, 256);
}

std::expected<void, Error> check_job_settings(const JobConfig& config) {
  if (config.source_size_mode != "manual" && config.source_size_mode != "auto") {
    return std::unexpected(Error("来源尺寸选择方式必须为 manual 或 auto"));
  }
  if (auto named = check_naming_template(config.naming_template); !named) return named;
  // A local job refuses what a distributed one would: a file named "<id>_jpg" is no more right on this disk.
  return check_template_names(config.naming_template);
}

JobPreview preview_job(const JobConfig& config, const InputSummary& inputs,
                       const platform::process::Environment& env) {
  JobPreview preview;
  preview.source_count = inputs.count;
  preview.duplicate_count = inputs.duplicate_count;
  preview.invalid_count = inputs.invalid_count;

  OutputDirState dir = inspect_output_dir(config.output_dir);
  preview.output_dir_status = dir.status;
  preview.output_dir_message = dir.message;
  fs::path output_dir(platform::text::trim(config.output_dir));
  preview.template_unknown_tokens = template_tokens(config.naming_template);

  if (config.provider == "google" && config.source_size_mode == "manual" && !config.overwrite && dir.is_directory) {
    auto existing = scan_existing_outputs(output_dir, config.naming_template, &inputs.panoids);
    for (const auto& id : inputs.panoids) preview.existing_matching_count += existing.contains(id) ? 1 : 0;
  }
  if (dir.is_directory) {
    preview.resumable_checkpoint = find_resumable_checkpoint(output_dir, input_hash(config, inputs.panoids));
  }

  preview.normalized_workers = normalized_workers(config, preview.source_count);
  preview.normalized_jpeg_quality = std::clamp<std::uint8_t>(config.jpeg_quality, 50, 100);
  preview.normalized_timeout_secs = std::max<std::uint64_t>(config.request_timeout_secs, 5);

  bool mapillary = config.provider == "mapillary";
  if (mapillary) {
    preview.estimated_tile_requests = preview.source_count;
  } else if (config.source_size_mode != "auto") {
    std::uint64_t tiles = tiles_per_panorama(config.zoom);
    preview.estimated_tile_requests = preview.source_count * tiles;
    preview.estimated_pixels_per_panoid = tiles * 512 * 512;
  }

  auto& warnings = preview.warnings;
  if (config.source_size_mode == "auto") warnings.emplace_back("自动来源尺寸将在读取每张影像元信息后确定。");
  if (config.auto_workers) {
    warnings.push_back(fmt::format("Auto workers selected {} workers.", preview.normalized_workers));
  } else if (config.workers != preview.normalized_workers) {
    warnings.push_back(fmt::format("Workers will be clamped to {}.", preview.normalized_workers));
  }
  if (config.jpeg_quality != preview.normalized_jpeg_quality) {
    warnings.push_back(fmt::format("JPEG quality will be clamped to {}.", preview.normalized_jpeg_quality));
  }
  if (config.request_timeout_secs != preview.normalized_timeout_secs) {
    warnings.push_back(fmt::format("Timeout will be raised to {} seconds.", preview.normalized_timeout_secs));
  }
  if (preview.duplicate_count > 0) {
    warnings.push_back(fmt::format("{} duplicate panoids will be skipped.", preview.duplicate_count));
  }
  if (preview.invalid_count > 0) {
    warnings.push_back(fmt::format("{} non-panoid lines were ignored.", preview.invalid_count));
  }
  if (preview.existing_matching_count > 0 && !config.overwrite) {
    warnings.push_back(fmt::format("{} existing matching files will be skipped.", preview.existing_matching_count));
  }
  if (const auto& found = preview.resumable_checkpoint) {
    warnings.push_back(
        fmt::format("Resumable checkpoint found: {} completed, {} unfinished.", found->completed, found->unfinished));
  }
  if (!preview.template_unknown_tokens.empty()) {
    warnings.push_back(fmt::format("Unknown naming tokens: {}.", fmt::join(preview.template_unknown_tokens, ", ")));
  }
  bool settings_ok = true;
  if (auto checked = check_job_settings(config); !checked) {
    settings_ok = false;
    warnings.push_back(checked.error().message());
  }
  bool mapillary_ok = true;
  if (mapillary) {
    if (auto checked = validate_mapillary_options(config, env); !checked) {
      mapillary_ok = false;
      warnings.push_back(checked.error().message());
    }
  }

  preview.can_start = (dir.status == "creatable" || dir.status == "ready") && preview.template_unknown_tokens.empty() &&
                      (preview.source_count > 0 || (mapillary && config.mapillary.bbox)) && mapillary_ok && settings_ok;
  return preview;
}

std::optional<std::string> output_folder_refusal(const JobPreview& preview) {
  if (preview.output_dir_status != "blocked") return std::nullopt;
  return preview.output_dir_message;
}

}  // namespace garvik::core
