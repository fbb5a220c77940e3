/*
 * Plans a download job from the parsed options, runs it, and reports how it ended. Planning
 * settles the inputs first and then builds one JobConfig, which the engine validates before it
 * loads any item. While the job runs, the engine, the progress refresher and the optional time
 * limit share one live status, which this code touches only under its mutex and copies out before
 * drawing or printing. Both helper threads must be stopped before the final copy is taken, because
 * the printed lines, the history entry and the returned error all come from that copy.
 */
#include "console/download_command.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "console/config_store.h"
#include "console/progress_bar.h"
#include "console/proxy_preflight.h"
#include "core/failed_retry_entry.h"
#include "core/inputs.h"
#include "core/job_preview_builder.h"
#include "core/live_status.h"
#include "core/manifest_files.h"
#include "core/wall_clock.h"
#include "platform/fs/file.h"
#include "platform/json/record.h"
#include "platform/process/interrupt.h"
#include "platform/sync/cancel_flag.h"
#include "platform/text/number.h"
#include "platform/text/utf8.h"
#include "platform/text/uuid.h"

namespace garvik::console {

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::sync::CancelFlag;

// Cuts the text at commas and keeps the trimmed, non-empty pieces: " ,tile_error,, metadata_error"
// gives two names. No option, or one made only of commas and blanks, gives an empty list, which
// retry_filter_note words as no filter.
std::vector<std::string> category_filter(const std::optional<std::string>& categories) {
  std::vector<std::string> filter;
  if (!categories) return filter;
  std::string_view rest = *categories;
  for (;;) {
    const auto comma = rest.find(',');
    auto piece = platform::text::trim(rest.substr(0, comma));
    if (!piece.empty()) filter.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // Drops the piece and its comma. After a trailing comma the rest is empty, so the next turn
    // finds no comma, adds nothing and ends the loop.
    rest.remove_prefix(comma + 1);
  }
  return filter;
}

// Replaces the inputs by the failed items of the previous run in the same output folder.
std::expected<void, Error> use_failed_items(const Download& options, std::vector<std::string>& input_paths,
                                            std::string& inline_ids) {
  const auto filter = category_filter(options.categories);
  auto list = core::find_failed_list(options.output);
  if (!list) return std::unexpected(list.error());
  // A list that is not JSON goes on as an ordinary input file, so the category filter has no
  // effect on it. The inline ids are cleared so that the user's own ids do not join the retry.
  if (list->extension() != ".json") {
    input_paths = {list->string()};
    inline_ids.clear();
    return {};
  }
  // The list lies in the user's folder: whatever stands at its name is refused at once, never read without end.
  auto selection = core::select_failed_retries(*list, options.provider, filter);
  if (!selection) return std::unexpected(selection.error());
  // Checked before the count, so a list from another source is reported as such even when the
  // filter selects nothing.
  if (selection->other_source) return std::unexpected(Error("重试记录的数据来源与 --provider 不一致"));
  if (selection->count == 0) {
    return std::unexpected(
        Error(fmt::format("no failed panoids matched the retry filters{}; rerun to confirm", retry_filter_note(filter))));
  }
  // The selected ids travel as inline text, so no input path may remain or its items would be
  // added to the retry.
  input_paths.clear();
  inline_ids = std::move(selection->ids);
  return {};
}

bool is_terminal(core::JobState state) { return core::is_final(state); }

// Subtracts with saturation: 5250 and 5000 give 250, while a result outside the 64-bit range
// becomes the nearest limit. On overflow the sign is taken from comparing the operands, since the
// wrapped difference cannot tell it. The result is negative when finished lies before requested.
std::int64_t clamped_difference(std::int64_t finished, std::int64_t requested) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(finished, requested, &difference)) {
    return finished < requested ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return difference;
}

std::string_view record_file_label(core::RecordFile file) {
  switch (file) {
    case core::RecordFile::manifest: return "manifest";
    case core::RecordFile::failed_list: return "failed list";
    case core::RecordFile::failed_retries: return "failed retries";
    case core::RecordFile::run_summary: return "run summary";
    case core::RecordFile::checkpoint: return "checkpoint";
  }
  // Reached only by a value that is none of the enumerators. With no default case, compilers can
  // warn when a new enumerator is left out of the switch.
  return "record file";
}

std::string record_not_written_line(const core::RecordFileError& error) {
  return fmt::format("{} not written: {}: {}", record_file_label(error.file), error.path, error.reason);
}

// Joins the labels in the order of the errors, for example "manifest, checkpoint"; no errors give
// an empty string.
std::string record_file_list(const std::vector<core::RecordFileError>& errors) {
  std::string list;
  for (const auto& error : errors) {
    if (!list.empty()) list += ", ";
    list += record_file_label(error.file);
  }
  return list;
}

// The words "see above" rely on run_download having printed a line for each record error before it
// returns this text.
std::string record_incomplete_text(const core::JobStatus& status) {
  return fmt::format(
      "the download ended (state {}), but its record is incomplete: {} not written (see above); free space in the "
      "output folder or lift the file size limit, then run the same download again to write it",
      platform::json::enum_name(status.state), record_file_list(status.record_errors));
}

// Shows the image counts once a total is known or the metadata stage is over. Before that it looks
// for the "metadata" entry, so 40 of 200 reads "Mapillary 元信息 40/200"; without such an entry the
// message is empty.
std::string progress_message(const core::JobStatus& status) {
  if (status.total > 0 || status.stage != core::JobStage::metadata) {
    return fmt::format("{:.1f} img/min success={} failed={} exists={}", status.images_per_minute, status.success,
                       status.failed, status.exists);
  }
  for (const auto& entry : status.stage_progress) {
    if (entry.key == "metadata") return fmt::format("Mapillary 元信息 {}/{}", entry.completed, entry.total);
  }
  return {};
}

// A thread that runs until told to stop, waking at least every `period`.
class Ticker {
 public:
  // The first step runs at once, not after a period. A step that returns false ends the thread
  // early, and stop() still has to join it. The thread holds a pointer to this object, so the
  // Ticker has to stay where it was built.
  template <class F>
  Ticker(std::chrono::milliseconds period, F step)
      : thread_([this, period, step = std::move(step)] {
          std::unique_lock lock(mutex_);
          while (!stop_) {
            // The step runs without the lock, so stop() can set the flag meanwhile; it then waits
            // in join for the step to return. A step must not call stop() itself, as a thread
            // cannot join itself.
            lock.unlock();
            const bool more = step();
            lock.lock();
            if (!more) return;
            // The predicate is tested under the lock before sleeping, so a stop that came during
            // the step is seen at once and not slept through.
            wake_.wait_for(lock, period, [&] { return stop_; });
          }
        }) {}
  ~Ticker() { stop(); }
  // Can be called again after it has returned: the thread is no longer joinable then, so the
  // destructor's call after an explicit one does nothing more.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  // Declared last so that the mutex, the condition variable and the flag exist before the thread
  // starts using them.
  std::thread thread_;
};

}  // namespace

// Splits at the first 'x', so "1024X512" gives 1024 and 512, while "1024x512x2" fails on the
// height part "512x2". The width is checked first, so its error wins when both are bad. Zero is
// accepted here.
std::expected<ResizeChoice, Error> parse_resize(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "none" || lower == "no" || lower == "original") return ResizeChoice{};
  const auto x = lower.find('x');
  if (x == std::string::npos) return std::unexpected(Error("resize must be WIDTHxHEIGHT or none"));
  // The limit is the largest 32-bit value, so the casts below cannot lose digits.
  auto width = platform::text::parse_unsigned_decimal(std::string_view(lower).substr(0, x), 0xffffffff);
  if (!width) return std::unexpected(Error(width.error()));
  auto height = platform::text::parse_unsigned_decimal(std::string_view(lower).substr(x + 1), 0xffffffff);
  if (!height) return std::unexpected(Error(height.error()));
  return ResizeChoice{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

std::string retry_filter_note(const std::vector<std::string>& categories) {
  if (categories.empty()) return {};
  return fmt::format(" for categories [{}]", fmt::join(categories, ", "));
}

// The first failing check ends planning. Options are copied before a retry replaces the inputs, so
// the caller's Download stays unchanged.
std::expected<DownloadPlan, Error> plan_download(const core::Engine& engine, const Download& options,
                                                 const platform::process::Environment& environment, std::ostream& out) {
  if (!options.bbox.empty() && options.provider != "mapillary") {
    return std::unexpected(Error("bbox 参数需要选择 Mapillary 来源"));
  }
  auto proxy = proxy_preflight({options.provider, options.proxy_port, options.timeout_secs}, environment, out);
  if (!proxy) return std::unexpected(proxy.error());
  auto resize = parse_resize(options.resize);
  if (!resize) return std::unexpected(resize.error());

  std::vector<std::string> input_paths = options.input;
  std::string inline_ids = options.inline_text;
  if (options.retry_failed) {
    if (auto replaced = use_failed_items(options, input_paths, inline_ids); !replaced) {
      return std::unexpected(replaced.error());
    }
  }

  core::JobConfig config;
  config.provider = options.provider;
  config.mapillary = core::default_mapillary_options();
  config.mapillary.image_size = options.mapillary_size;
  // A retry takes its items from the failed list, so a bbox is left out of the job and its length
  // is not checked. Otherwise the four numbers are taken in the order west, south, east, north.
  if (!options.bbox.empty() && !options.retry_failed) {
    if (options.bbox.size() != 4) return std::unexpected(Error("bbox 需要 west,south,east,north"));
    config.mapillary.bbox = core::Bbox{options.bbox[0], options.bbox[1], options.bbox[2], options.bbox[3]};
  }
  config.mapillary.metadata_dir = options.mapillary_metadata_dir;
  config.mapillary.metadata_file = options.mapillary_metadata_file;
  config.mapillary.image_subdir = options.mapillary_image_subdir;
  config.mapillary.metadata.reset();
  config.input_paths = std::move(input_paths);
  config.inline_panoids = std::move(inline_ids);
  config.output_dir = options.output;
  config.source_size_mode = options.source_size_mode;
  config.zoom = options.zoom;
  config.resize_width = resize->width;
  config.resize_height = resize->height;
  config.workers = options.workers;
  config.auto_workers = options.auto_workers;
  config.overwrite = options.overwrite;
  config.metadata_retries = options.metadata_retries;
  config.tile_retries = options.tile_retries;
  config.request_timeout_secs = options.timeout_secs;
  config.jpeg_quality = options.jpeg_quality;
  config.save_depth_maps = options.depth_maps;
  config.naming_template = options.naming_template;
  config.proxy_url = *proxy;

  // Validation comes before loading, so a bad source setting is reported before any problem with
  // the inputs.
  if (auto valid = engine.validate_source(config, environment); !valid) return std::unexpected(valid.error());
  auto inputs = engine.load_inputs(config);
  if (!inputs) return std::unexpected(inputs.error());
  // A bbox job may start with no listed items, which is why run_download has to cope with a count
  // of zero.
  if (inputs->panoids.empty() && !config.mapillary.bbox) return std::unexpected(Error("no panoids to download"));
  if (options.resume) {
    const core::JobPreview preview = core::preview_job(config, *inputs, environment);
    // A refused output folder is reported ahead of a missing checkpoint, as its reason is the more
    // specific one.
    if (auto refused = core::output_folder_refusal(preview, config.output_dir)) {
      return std::unexpected(Error(std::move(*refused)));
    }
    if (!preview.resumable_checkpoint) {
      return std::unexpected(Error("no resumable checkpoint was found for this input and output directory"));
    }
  }
  if (options.retry_failed || options.resume) out << "source panoids: " << inputs->panoids.size() << "\n" << std::flush;
  return DownloadPlan{std::move(config), std::move(inputs->panoids), "tui-" + platform::text::new_uuid_v4()};
}

// The error is chosen in a fixed order: the last recent error of a failed job, then failed items,
// then an incomplete record. History is recorded before that choice, so failed runs are entered
// too. A cancelled job with no failed item and a whole record returns success.
std::expected<void, Error> run_download(const core::Engine& engine, DownloadPlan plan, const Download& options,
                                        const platform::process::Environment& environment, std::ostream& out,
                                        std::ostream& err) {
  // Read now because the items are moved into the job below.
  const std::uint64_t item_count = plan.items.size();
  auto live = core::new_job_status(plan.job_id, item_count, options.output, core::unix_millis_now());
  // The handlers and the job each get a copy, so this relies on copies of a CancelFlag sharing one
  // state.
  CancelFlag cancel;
  auto interrupt = platform::process::InterruptWatcher::start([cancel] { cancel.set(); });

  std::optional<Ticker> time_limit;
  if (options.cancel_after_ms > 0) {
    // The cap of 2^40 milliseconds, about 34.8 years, keeps the sum in range: in nanoseconds it is
    // about 1.1e18, while a signed 64-bit count holds about 9.2e18.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(
                                                              std::min<std::uint64_t>(options.cancel_after_ms, 1ULL << 40));
    time_limit.emplace(std::chrono::milliseconds(25), [limit, cancel, live] {
      if (std::chrono::steady_clock::now() < limit) return true;
      cancel.set();
      std::lock_guard lock(live->mutex);
      const std::int64_t now = core::unix_millis_now();
      // A job that has already ended keeps its final state; otherwise the refresher could never
      // see it as finished.
      if (!is_terminal(live->status.state)) live->status.state = core::JobState::cancelling;
      // The first request time is kept, so the latency printed later counts from the first
      // request.
      if (!live->status.cancelling_started_at_millis) live->status.cancelling_started_at_millis = now;
      live->status.last_cancel_check_millis = now;
      return false;
    });
  }

  // Declared before the refresher, whose step uses it by reference: locals are destroyed in
  // reverse order, so the thread is joined before the bar goes away.
  ProgressBar bar(stderr);
  bar.update(0, item_count, {});
  // Rates and copy are taken under one lock, and drawing happens after it is released, so slow
  // terminal output does not hold up the job.
  Ticker refresher(std::chrono::milliseconds(500), [live, &bar] {
    core::JobStatus status;
    {
      std::lock_guard lock(live->mutex);
      core::job_throughput_rates(*live, core::unix_millis_now());
      status = live->status;
    }
    bar.update(status.completed, status.total, progress_message(status));
    return !is_terminal(status.state);
  });

  // The status is read as final right after this call, so it must not return before the job has
  // ended. The environment is passed by pointer and has to outlive the call.
  engine.run_job({std::move(plan.config), std::move(plan.items), live, cancel, &environment});

  // Joins the thread, so from here on only this one draws. The last tick may be up to half a
  // second old, hence one more update below.
  refresher.stop();
  {
    core::JobStatus status;
    {
      std::lock_guard lock(live->mutex);
      status = live->status;
    }
    bar.update(status.completed, status.total, progress_message(status));
  }
  bar.finish();
  // Stopped before the copy below, so the limit can no longer change the status while it is being
  // reported.
  if (time_limit) time_limit->stop();

  core::JobStatus status;
  {
    std::lock_guard lock(live->mutex);
    status = live->status;
  }
  out << fmt::format("done state={} success={} failed={} exists={} no_metadata={} no_streetview={}\n",
                     platform::json::enum_name(status.state),
                     status.success, status.failed, status.exists, status.no_metadata, status.no_streetview);
  // Printed only when both times are known: a request at 1000 and an end at 1250 give
  // latency_millis=250.
  if (status.cancelling_started_at_millis && status.finished_at_millis) {
    out << fmt::format("cancel_timing requested_at_millis={} finished_at_millis={} latency_millis={}\n",
                       *status.cancelling_started_at_millis, *status.finished_at_millis,
                       clamped_difference(*status.finished_at_millis, *status.cancelling_started_at_millis));
  }
  // Each record file's line: where it is when the job wrote it, else that it was not written and why.
  const auto not_written = [&](core::RecordFile file) {
    return std::ranges::find(status.record_errors, file, &core::RecordFileError::file);
  };
  // An error wins over a path, so a file that could not be written is not also listed as present.
  // With neither, nothing is printed.
  const auto record_line = [&](core::RecordFile file, const std::optional<std::string>& path) {
    if (auto error = not_written(file); error != status.record_errors.end()) {
      out << record_not_written_line(*error) << "\n";
    } else if (path) {
      out << record_file_label(file) << ": " << *path << "\n";
    }
  };
  record_line(core::RecordFile::manifest, status.manifest_path);
  record_line(core::RecordFile::failed_list, status.failed_list_path);
  record_line(core::RecordFile::failed_retries, status.failed_retry_path);
  // These two have no path to show, so they get a line only when writing them failed.
  record_line(core::RecordFile::run_summary, std::nullopt);
  record_line(core::RecordFile::checkpoint, std::nullopt);
  out.flush();

  std::string summary = fmt::format("success={} failed={} exists={}", status.success, status.failed, status.exists);
  if (!status.record_errors.empty()) summary += "; not written: " + record_file_list(status.record_errors);
  record_history({"download", status.id, "download", std::string(platform::json::enum_name(status.state)), status.started_at_millis, status.finished_at_millis,
                  options.output, std::move(summary)},
                 environment, err);
  // A job that failed says why in its last error: that is the command's error, printed once, and no talk of failed
  // records where there may be none.
  std::optional<std::string> reason;
  if (status.state == core::JobState::failed && !status.recent_errors.empty()) {
    // Taken out of the list so that it is returned and not also printed: with errors a and b, a
    // goes to `err` and b becomes the command's error.
    reason = std::move(status.recent_errors.back());
    status.recent_errors.pop_back();
  }
  for (const auto& line : status.recent_errors) err << line << "\n";
  err.flush();

  if (reason) return std::unexpected(Error(std::move(*reason)));
  // Failed items make the command fail even when the job as a whole did not end in the failed
  // state.
  if (status.state == core::JobState::failed || status.failed > 0) {
    return std::unexpected(Error("下载任务包含失败记录，请查看错误信息和重试清单"));
  }
  // The job's state stands, but a run whose record is not whole has not succeeded.
  if (!status.record_errors.empty()) return std::unexpected(Error(record_incomplete_text(status)));
  return {};
}

// A plan that fails returns before run_download, so it leaves no history entry.
std::expected<void, Error> run_download_command(const core::Engine& engine, const Download& options,
                                                const platform::process::Environment& environment, std::ostream& out,
                                                std::ostream& err) {
  auto plan = plan_download(engine, options, environment, out);
  if (!plan) return std::unexpected(plan.error());
  return run_download(engine, std::move(*plan), options, environment, out, err);
}

}  // namespace garvik::console
