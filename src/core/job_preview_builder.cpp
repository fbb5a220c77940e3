/*
 * Works out, before a job starts, what it would do and whether it may. preview_job gathers the
 * state of the output folder, a sample path, files already present, a resumable checkpoint,
 * adjusted settings and estimates, then turns the findings into warnings and one can_start flag.
 * It does not stop at the first problem, so the reply carries what could be found out. The
 * output_dir functions can also be used alone: check_output_dir classifies the folder, and the
 * refusal functions add advice to a blocked result.
 */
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
#include "core/output_folder.h"
#include "platform/fs/file.h"
#include "platform/fs/write_access.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace fs = std::filesystem;

namespace {

// Path bytes on disk need not be valid UTF-8, while the messages and the JSON reply are text, so
// paths pass through here before being shown.
std::string shown(const fs::path& path) { return platform::text::to_valid_utf8(path.native()); }

// The folders of an existing output folder a job writes in: the folder itself and those of its records it keeps.
std::optional<std::string> unwritable_output_dir(const fs::path& dir) {
  for (const fs::path& place : {dir, dir / ".garvik", dir / ".garvik" / "claims", dir / ".garvik" / "tasks"}) {
    std::error_code ec;
    // The output folder itself is tested unconditionally; the record folders count only where they
    // exist. symlink_status does not follow links, so a link in place of a record folder is
    // skipped here.
    if (place != dir && !fs::is_directory(fs::symlink_status(place, ec))) continue;
    if (auto why = platform::fs::folder_write_refusal(place)) {
      return fmt::format("Output directory already exists, but this server cannot write in {}: {}. Make it "
                         "writable for the user Garvik runs as, or choose another output folder.",
                         shown(place), *why);
    }
  }
  return std::nullopt;
}

}  // namespace

// Sorts a configured path into "missing" (blank), "creatable", "ready" or "blocked". The third
// member of the result is set only when the folder exists and passed the record and write checks,
// which includes a busy one; preview_job relies on it to decide whether to look inside.
OutputDirCheck check_output_dir(std::string_view configured) {
  std::string_view trimmed = platform::text::trim(configured);
  if (trimmed.empty()) return {"missing", "Choose an output directory before starting."};
  fs::path dir(trimmed);
  std::error_code ec;
  auto status = fs::status(dir, ec);
  // A failed lookup is handled like an absent folder, so the parent decides what is reported.
  if (ec || !fs::exists(status)) {
    fs::path parent = dir.parent_path();
    std::error_code parent_ec;
    auto parent_status = fs::status(parent, parent_ec);
    // Only one level may be absent: with /data present, /data/new can be created but /data/a/b is
    // blocked. A bare name such as "out" has an empty parent path and is blocked too, and
    // output_dir_next_step then asks for a full path.
    if (parent.empty() || parent_ec || !fs::exists(parent_status)) return {"blocked", std::string(parent_missing_text)};
    // The job makes the folder in its parent: a parent that is a file, or one this server may not write, would
    // fail it at its first step.
    if (!fs::is_directory(parent_status)) {
      return {"blocked", fmt::format("Output directory cannot be created: {} is not a folder. Choose another "
                                     "output folder.", shown(parent))};
    }
    if (auto why = platform::fs::folder_write_refusal(parent)) {
      return {"blocked", fmt::format("Output directory cannot be created: this server cannot write in {}: {}. "
                                     "Choose another output folder, or make that one writable.", shown(parent), *why)};
    }
    return {"creatable", "Output directory will be created."};
  }
  if (fs::is_directory(status)) {
    // The order decides which message is shown, as the first refusal wins. The busy check comes
    // last, so its result can still report the folder as one that may be read.
    if (auto unusable = records_folder_unusable(dir)) return {"blocked", std::move(*unusable)};
    if (auto unwritable = unwritable_output_dir(dir)) return {"blocked", std::move(*unwritable)};
    // The job would be refused the folder at its start: the check says so in the refusal's own words, whichever
    // place the job is to run in, and still counts what the folder holds.
    if (auto busy = output_folder_busy(dir)) return {"blocked", std::move(*busy), true};
    return {"ready", "Output directory already exists.", true};
  }
  return {"blocked", std::string(not_a_folder_text)};
}

// Tells the cases apart by comparing the message with the shared text constants, so
// check_output_dir has to return those constants unaltered. Empty means there is no further
// advice, either because the result is not blocked or because its message already contains it.
std::string output_dir_next_step(const OutputDirCheck& check, std::string_view configured) {
  if (check.status != "blocked") return {};
  fs::path dir(platform::text::trim(configured));
  if (check.message == parent_missing_text) {
    if (dir.is_relative()) {
      std::error_code ec;
      const fs::path working = fs::current_path(ec);
      // ec is read in this later statement, after current_path has filled it in; an unknown
      // working folder still leaves useful advice.
      return fmt::format("\"{}\" is a relative path, taken from the server's working folder {}: give the full path, "
                         "starting with \"/\".", shown(dir), ec ? std::string("(unknown)") : shown(working));
    }
    return fmt::format("Create {} first, or choose another output folder.", shown(dir.parent_path()));
  }
  if (check.message == not_a_folder_text) {
    return fmt::format("{} is a file: choose a folder, or add the name of a new folder after the path.", shown(dir));
  }
  return {};  // the other refusals name their own way on
}

// A blank path has the status "missing", not "blocked", so it yields no refusal here; in the
// preview it is can_start that holds such a job back.
std::optional<std::string> output_dir_refusal(const OutputDirCheck& check, std::string_view configured) {
  if (check.status != "blocked") return std::nullopt;
  std::string step = output_dir_next_step(check, configured);
  return step.empty() ? check.message : check.message + " " + step;
}

namespace {

// The tile grid is 2^z wide and half as high: zoom 3 gives 8 × 4 = 32 and zoom 6 gives 64 × 32 =
// 2048. Higher zooms are counted as 6. Zero is answered separately because z - 1 would wrap and
// the shift would be undefined.
std::uint64_t tiles_per_panorama(std::uint8_t zoom) {
  unsigned z = std::min<unsigned>(zoom, 6);
  if (z == 0) return 1;
  return (std::uint64_t{1} << z) * (std::uint64_t{1} << (z - 1));
}

}  // namespace

// Automatic mode ignores config.workers and goes by the item count, with each limit belonging to
// the next step: 24 items get 6 workers and 25 get 12. Otherwise the configured number is held
// within 1 to 256, so 0 becomes 1.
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

// Returns the first failure only, in the order size mode, template, file names. preview_job shows
// it as a warning and also refuses the start.
std::expected<void, Error> check_job_settings(const JobConfig& config) {
  if (config.source_size_mode != "manual" && config.source_size_mode != "auto") {
    return std::unexpected(Error("来源尺寸选择方式必须为 manual 或 auto"));
  }
  if (auto named = check_naming_template(config.naming_template); !named) return named;
  // A local job refuses what a distributed one would: a file named "<id>_jpg" is no more right on this disk.
  return check_template_names(config.naming_template);
}

JobPreview preview_job(const JobConfig& config, const InputSummary& inputs,
                       const platform::process::Environment& env, RunPlace place) {
  JobPreview preview;
  preview.source_count = inputs.count;
  preview.duplicate_count = inputs.duplicate_count;
  preview.invalid_count = inputs.invalid_count;

  OutputDirCheck dir = check_output_dir(config.output_dir);
  preview.output_dir_status = dir.status;
  preview.output_dir_message = dir.message;
  // Trimmed in the same way as in check_output_dir, so the folder opened below is the one that was
  // judged.
  fs::path output_dir(platform::text::trim(config.output_dir));
  preview.template_unknown_tokens = template_tokens(config.naming_template);
  if (config.provider != "mapillary" && !output_dir.empty()) {
    // Where the first id lands shows what the template makes of "..", a leading "/" or a sub-folder.
    const std::string first = inputs.panoids.empty() ? std::string("PANORAMA_ID") : inputs.panoids.front();
    // Worker tasks may use another zoom than the configured one, and the zoom can be part of the
    // file name, so the sample has to be rendered with the zoom of the chosen place.
    const std::uint8_t zoom = place == RunPlace::workers ? worker_task_zoom(config.zoom) : config.zoom;
    preview.sample_output_path = shown(output_dir / sample_file_name(config.naming_template, first, zoom));
  }

  // Opened once: what the preview counts is what lies in the folder it opened, whatever is put at its name meanwhile.
  std::shared_ptr<const OutputFolder> folder;
  // A busy folder is blocked yet still enters here, which keeps its counts in the reply. If
  // opening fails, folder stays null, the existing count stays 0 and no checkpoint is looked for.
  if (dir.is_directory) {
    if (auto opened = OutputFolder::open_existing(output_dir)) folder = std::move(*opened);
  }
  // A run on workers keeps what a local run keeps: its controller scans the folder by the same rule before it hands
  // out any task.
  if (config.provider == "google" && config.source_size_mode == "manual" && !config.overwrite && folder) {
    const auto existing = scan_existing_outputs(*folder, config.naming_template, &inputs.panoids);
    // Counts requested ids that have a file, not files in the folder, so unrelated images there do
    // not raise the number.
    for (const auto& id : inputs.panoids) preview.existing_matching_count += existing.contains(id) ? 1 : 0;
  }
  // The hash covers the settings and the ids together, and the lookup is made for either provider.
  if (folder) preview.resumable_checkpoint = find_resumable_checkpoint(*folder, input_hash(config, inputs.panoids));

  preview.normalized_workers = normalized_workers(config, preview.source_count);
  // Raw values stay in config, and the warnings below compare them with these: quality 30 becomes
  // 50, 255 becomes 100, and a timeout of 2 seconds becomes 5.
  preview.normalized_jpeg_quality = std::clamp<std::uint8_t>(config.jpeg_quality, 50, 100);
  preview.normalized_timeout_secs = std::max<std::uint64_t>(config.request_timeout_secs, 5);

  bool mapillary = config.provider == "mapillary";
  // Mapillary is estimated at one request per source, with no pixel figure. In auto mode both
  // estimates stay 0, because the size is not known until the metadata is read.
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
  // Unlike the clamped values above, a settings error cannot be adjusted away: it is listed with
  // the warnings but also clears settings_ok and so blocks the start. The Mapillary check below
  // works the same way.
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

  // Warnings alone do not prevent a start, but unknown tokens do. An empty input list is allowed
  // only for Mapillary with a bounding box; for another provider a bbox left in the settings does
  // not help.
  preview.can_start = (dir.status == "creatable" || dir.status == "ready") && preview.template_unknown_tokens.empty() &&
                      (preview.source_count > 0 || (mapillary && config.mapillary.bbox)) && mapillary_ok && settings_ok;
  return preview;
}

// Rebuilds the folder check from the two strings kept in the preview. The directory flag can be
// given as false because the refusal functions do not read it; configured should be the path the
// preview was made from, as the advice quotes it.
std::optional<std::string> output_folder_refusal(const JobPreview& preview, std::string_view configured) {
  return output_dir_refusal({preview.output_dir_status, preview.output_dir_message, false}, configured);
}

}  // namespace garvik::core
