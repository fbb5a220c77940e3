#include "core/download_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/engine.h"
#include "core/engine_limits.h"
#include "core/existing_outputs.h"
#include "core/image_commit.h"
#include "core/image_file.h"
#include "core/input_hash.h"
#include "core/job_preview_builder.h"
#include "core/job_stages.h"
#include "core/jpeg_encode.h"
#include "core/manifest_files.h"
#include "core/manifest_rows.h"
#include "core/naming.h"
#include "core/output_names.h"
#include "core/run_summary.h"
#include "core/streetview_metadata.h"
#include "core/streetview_tiles.h"
#include "platform/fs/file.h"
#include "platform/fs/folder_lock.h"
#include "platform/fs/temp_file.h"
#include "platform/sync/thread_cache.h"
#include "platform/text/number.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace fs = std::filesystem;
namespace sync = platform::sync;

namespace {

std::optional<std::string> path_text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return platform::text::to_valid_utf8(path->native());
}

void record(const ItemHandles& h, ManifestRow row) {
  record_item_outcome(*h.status, *h.outcomes, std::move(row), 0, h.context.get());
}

}  // namespace

void process_download_item(const ItemHandles& h, const DownloadItem& item) {
  if (h.cancel.is_set()) {
    mark_cancel_check(*h.status);
    return;
  }
  begin_in_flight(*h.status);
  ProviderOutcome outcome = [&]() -> ProviderOutcome {
    try {
      return h.provider->download_item(h, item);
    } catch (const std::exception& e) {
      return Error(fmt::format("image processing task failed: {}", e.what()));
    }
  }();
  end_in_flight(*h.status);

  if (auto* write = std::get_if<WriteItem>(&outcome)) {
    std::string provider = write->metadata.provider;
    std::string panoid = write->panoid;
    std::uint8_t zoom = write->zoom;
    auto sent = h.write_queue->push(std::move(*write), h.cancel);
    if (std::holds_alternative<sync::BoundedQueue<WriteItem>::Cancelled>(sent)) {
      record(h, build_source_status_row(provider, panoid, "cancelled", zoom, ""));
    } else if (std::holds_alternative<sync::BoundedQueue<WriteItem>::Closed>(sent)) {
      record(h, build_source_status_row(provider, panoid, "failed", zoom, "write pipeline closed"));
    }
    return;
  }
  if (auto* row = std::get_if<ManifestRow>(&outcome)) {
    // An image found at the panorama's name is its own only once no other panorama holds that name.
    if (row->status == "exists" && h.claims) return record(h, claim_present_image(*h.claims, std::move(*row)));
    return record(h, std::move(*row));
  }

  std::uint8_t zoom = h.config.zoom;
  const Error* error = std::get_if<Error>(&outcome);
  if (auto* selected = std::get_if<ZoomedFailure>(&outcome)) {
    zoom = selected->zoom;
    error = &selected->error;
  }
  if (h.cancel.is_set() && sync::is_cancelled(*error)) {
    record(h, build_source_status_row(h.config.provider, item.id, "cancelled", zoom, ""));
  } else {
    record(h, build_source_failure_row(h.config.provider, item.id, "failed", zoom, error->message()));
  }
}

namespace {

// The threads of every job's head starts. Never destroyed: idle threads wait on it until they time out.
sync::ThreadCache& head_start_threads() {
  static auto* threads = new sync::ThreadCache(std::chrono::seconds(5), "head-starts");
  return *threads;
}

// A job's items with the head starts of the next `ahead` items under way, so that an item that finishes finds its
// successor's head start (a panorama's metadata) done or nearly, and goes on without waiting for it. Items are
// still handed out in order, to whichever slot asks first.
class HeadStartStream final : public ItemStream {
 public:
  HeadStartStream(const Provider& provider, const ItemHandles& handles, std::unique_ptr<ItemStream> items,
                  std::size_t ahead)
      : provider_(provider), handles_(handles), items_(std::move(items)), ahead_(ahead) {}

  // Head starts read the job's shared handles, so none may outlive the stream.
  ~HeadStartStream() override {
    std::unique_lock lock(running_mutex_);
    all_finished_.wait(lock, [&] { return running_ == 0; });
  }

  std::optional<DownloadItem> next() override {
    std::lock_guard lock(mutex_);
    fill(1);
    if (queued_.empty()) return std::nullopt;
    DownloadItem item = std::move(queued_.front());
    queued_.pop_front();
    fill(ahead_);
    return item;
  }

 private:
  void fill(std::size_t count) {
    while (!ended_ && queued_.size() < count) {
      std::optional<DownloadItem> item = items_->next();
      if (!item) {
        ended_ = true;
        return;
      }
      item->head_start = begin(*item);
      queued_.push_back(std::move(*item));
    }
  }

  std::shared_ptr<ItemHeadStart> begin(const DownloadItem& item) {
    // A cancelled job's items end at their first check; a head start would only cost them a thread each.
    if (handles_.cancel.is_set()) return nullptr;
    auto started = std::make_shared<ItemHeadStart>();
    {
      std::lock_guard lock(running_mutex_);
      ++running_;
    }
    auto work = [this, started, ahead = DownloadItem{item.id, item.record, nullptr}] {
      std::any result;
      try {
        result = provider_.head_start(handles_, ahead);
      } catch (...) {
        result.reset();  // the item then does the work itself, and meets the failure there
      }
      started->finish(std::move(result));
      // The last touch of the stream is this unlock, which the destructor's relock follows.
      std::lock_guard lock(running_mutex_);
      --running_;
      all_finished_.notify_all();
    };
    try {
      head_start_threads().run(std::move(work));
    } catch (...) {
      // No thread: the item does the work itself when its turn comes.
      started->finish({});
      std::lock_guard lock(running_mutex_);
      --running_;
    }
    return started;
  }

  const Provider& provider_;
  const ItemHandles& handles_;
  std::unique_ptr<ItemStream> items_;
  const std::size_t ahead_;
  std::mutex mutex_;
  std::deque<DownloadItem> queued_;
  bool ended_ = false;
  std::mutex running_mutex_;
  std::condition_variable all_finished_;
  std::size_t running_ = 0;
};

// How many items' head starts run ahead: enough that the next item's is done by the time a slot frees up, as
// items finish about `parallel_items` times as often as one item takes, yet only a fraction of the parallel items,
// so the endpoint sees few requests beyond the job's parallelism.
std::size_t head_start_window(std::size_t parallel_items) { return std::max<std::size_t>(2, (parallel_items + 3) / 4); }

}  // namespace

void drive_download_items(const ItemHandles& handles, ItemStream& stream, std::size_t parallel_items) {
  std::vector<std::jthread> slots;
  slots.reserve(parallel_items);
  for (std::size_t i = 0; i < std::max<std::size_t>(parallel_items, 1); ++i) {
    slots.emplace_back([&] {
      while (auto item = stream.next()) process_download_item(handles, *item);
    });
  }
}

ManifestRow claim_present_image(NameClaims& claims, ManifestRow row) {
  auto claim = claims.claim(row.filename, row.panoid);
  if (claim && claim->kind != NameClaims::Claim::Kind::held) return row;
  std::string error = claim ? shared_file_refusal(row.filename, *claim) : claim.error().message();
  return refuse_shared_file(std::move(row), std::move(error));
}

namespace {

// The item's commit once its name is its own. A claim this commit took goes back when nothing was placed, so the
// name stays free for the panorama that will place it.
CommitResult commit_claimed(const OutputFolder& folder, WriteItem item, NameClaims* claims,
                            const CommitProbe& probe) {
  if (!claims) return commit_written_image(folder, std::move(item), probe);
  auto claim = claims->claim(item.file_name, item.panoid);
  if (!claim || claim->kind == NameClaims::Claim::Kind::held) {
    std::string error = claim ? shared_file_refusal(item.file_name, *claim) : claim.error().message();
    return {refuse_shared_file(build_metadata_row(item.metadata, "failed", item.zoom, item.file_name, "", item.width,
                                                  item.height, depth_map_disabled_outcome()),
                               std::move(error)),
            0};
  }
  const bool taken = claim->kind == NameClaims::Claim::Kind::taken;
  std::string file_name = item.file_name;
  std::string panoid = item.panoid;
  CommitResult result = commit_written_image(folder, std::move(item), probe);
  if (taken && result.row.status == "failed") claims->release(file_name, panoid);
  return result;
}

}  // namespace

void run_writer_task(sync::BoundedQueue<WriteItem>& queue, LiveJobStatus& status, JobOutcomes& outcomes,
                     const OutputFolder& folder, const JobContext* context, NameClaims* claims,
                     const CommitProbe& probe) {
  while (auto item = queue.pop()) {
    std::string panoid = item->panoid;
    std::uint8_t zoom = item->zoom;
    CommitResult result;
    try {
      result = commit_claimed(folder, std::move(*item), claims, probe);
    } catch (const std::exception&) {
      result = {build_status_row(panoid, "failed", zoom, "writer task panicked"), 0};
    }
    if (probe) probe(CommitPoint::committed, panoid);
    record_item_outcome(status, outcomes, std::move(result.row), result.bytes_written, context);
    if (probe) probe(CommitPoint::recorded, panoid);
  }
}

std::optional<ManifestRow> download_single_item(const Provider& provider, EngineLimits& limits,
                                                const JobConfig& config,
                                                const std::shared_ptr<const OutputFolder>& folder,
                                                const DownloadItem& item,
                                                const platform::http::Client& client, std::size_t per_panorama_tiles,
                                                const sync::CancelFlag& cancel, const FetchContext& fetch) {
  auto live = new_job_status("", 1, config.output_dir, fetch.clock->unix_millis());
  auto outcomes = std::make_shared<JobOutcomes>();
  // Room for the one image, so the item hands it over without waiting and the commit runs right here.
  sync::BoundedQueue<WriteItem> queue(1);
  // Without a job context no checkpoint is written and the provider is stamped below instead.
  const ItemHandles handles{&provider, &limits, config, folder->path(), folder, live, outcomes, nullptr, nullptr,
                            cancel, &client, &queue, per_panorama_tiles, fetch};
  // Single items tend to come one after another (a worker's tasks): each finds the last one's buffers mapped.
  platform::image::PixelPool::Allowance pixels = limits.pixels().allow_idle(limits.job_pixel_allowance(1));
  process_download_item(handles, item);
  limits.keep_warm(std::move(pixels));
  queue.close();
  if (auto folder = OutputFolder::open(config.output_dir)) {
    run_writer_task(queue, *live, *outcomes, **folder, nullptr, nullptr);
  } else {
    // A folder that cannot be opened fails the image as a folder that cannot be made does.
    while (auto written = queue.pop()) {
      record_item_outcome(*live, *outcomes,
                          build_source_failure_row(written->metadata.provider, written->panoid, "failed",
                                                   written->zoom, folder.error().message()),
                          0, nullptr);
    }
  }
  std::lock_guard lock(outcomes->mutex);
  if (outcomes->rows.empty()) return std::nullopt;
  ManifestRow row = outcomes->rows.row(0);
  stamp_job_provider(row, config);
  return row;
}

std::filesystem::path folder_lock_path(const std::filesystem::path& output_dir) {
  return output_dir / ".garvik" / "folder.lock";
}

std::string folder_busy_error(const std::filesystem::path& output_dir, std::string_view holder) {
  return fmt::format("{} is being written by another job ({}); wait until it ends, or choose another output folder",
                     platform::text::to_valid_utf8(output_dir.native()), holder.empty() ? "a running program" : holder);
}

namespace {

// flock(2) cannot be asked who holds a lock without trying to take it, so a look holds the lock for a moment. Looks
// (every preview makes one) and the takes of this process's jobs go one at a time, so that a job of this process is
// never refused its folder by a look.
std::mutex& folder_lock_turn() {
  static std::mutex turn;
  return turn;
}

}  // namespace

std::optional<std::string> output_folder_busy(const std::filesystem::path& output_dir) {
  // Only a folder that has been written has a lock file; looking must not make one anywhere else, nor follow a link.
  auto folder = OutputFolder::open_existing(output_dir);
  if (!folder) return std::nullopt;
  auto records = (*folder)->folder(".garvik", false);
  struct stat st {};
  if (!records || ::fstatat(records->fd(), "folder.lock", &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  std::lock_guard turn(folder_lock_turn());
  auto lock = platform::fs::FolderLock::try_take(*records, "folder.lock", "");
  if (!lock || !std::holds_alternative<platform::fs::FolderLock::Busy>(*lock)) return std::nullopt;
  return folder_busy_error(output_dir, std::get<platform::fs::FolderLock::Busy>(*lock).holder);
}

namespace {

std::string folder_lock_holder() { return fmt::format("{} pid {}", program_invocation_short_name, ::getpid()); }

// Writing a job's record files is best effort: the job's outcome stands, but no failure goes untold, and the status
// names each file that was not written, so that no one reads the end as a whole record.
void report_record_failure(LiveJobStatus& live, RecordFileError failure) {
  const std::string text = failure.text();
  push_recent_error(live, text);
  {
    std::lock_guard lock(live.mutex);
    live.status.record_errors.push_back(std::move(failure));
  }
  std::cerr << text << '\n' << std::flush;
}

std::optional<fs::path> written_or_reported(LiveJobStatus& live, std::expected<fs::path, RecordFileError> written) {
  if (written) return std::move(*written);
  report_record_failure(live, std::move(written.error()));
  return std::nullopt;
}

// The job's last checkpoint, whose failure is told like any record file's.
void write_last_checkpoint(LiveJobStatus& live, const JobContext& context, const RecordedRows& rows,
                           std::string_view state, std::string_view stage, const CheckpointOutputPaths& outputs) {
  if (auto saved = write_checkpoint(context, rows, state, stage, outputs); !saved) {
    report_record_failure(live, record_file_error(RecordFile::checkpoint, context.checkpoint_path, saved.error()));
  }
}

struct FinalPaths {
  std::optional<fs::path> manifest, failed_list, failed_retry, run_summary;
};

// How a job ended, told to its status only once the job has let go of its folder: whoever waits for the final state
// may start the next job into the folder at once.
struct JobEnd {
  JobState state = JobState::failed;
  std::optional<JobStage> stage;  // none: the stage stays where the job left it
  std::optional<std::vector<JobStageProgress>> stages;  // the stage list rebuilt from the job's rows
  FinalPaths paths;
  std::int64_t finished_at = 0;
  // What ended the job, when something did. It is the last error the status lists, told with the final state, so
  // that whoever reads the state "failed" reads the reason with it and never mistakes a record file's failure for it.
  std::optional<std::string> reason;
};

JobEnd ended_in_preflight(std::int64_t finished_at) {
  return {JobState::failed, JobStage::preflight, std::nullopt, {}, finished_at, std::nullopt};
}

void finish_status(LiveJobStatus& live, const JobEnd& end) {
  std::lock_guard lock(live.mutex);
  JobStatus& s = live.status;
  if (end.stage) s.stage = *end.stage;
  if (end.stages) s.stage_progress = *end.stages;
  if (end.paths.manifest) s.manifest_path = path_text(end.paths.manifest);
  if (end.paths.failed_list) s.failed_list_path = path_text(end.paths.failed_list);
  if (end.paths.failed_retry) s.failed_retry_path = path_text(end.paths.failed_retry);
  s.finished_at_millis = end.finished_at;
  s.in_flight_workers = 0;
  if (end.reason) s.recent_errors.push_back(*end.reason);
  s.state = end.state;
}

std::shared_ptr<JobContext> make_context(const JobConfig& config, const std::shared_ptr<const OutputFolder>& folder,
                                         const std::string& job_id, const std::vector<std::string>& item_ids,
                                         const sync::Clock& clock) {
  auto context = std::make_shared<JobContext>();
  context->config = config;
  context->checkpoint_path = checkpoint_path(folder->path(), job_id);
  context->folder = folder;
  context->job_id = job_id;
  context->input_hash = input_hash(config, item_ids);
  context->item_count = item_ids.size();
  context->created_at_millis = clock.unix_millis();
  context->clock = &clock;
  return context;
}

// The provider's work before the items (a Mapillary area fetch, say). An end: it failed, the failure has been
// recorded and the job is over.
std::optional<JobEnd> prepare_job(const Provider& provider, DownloadJobInputs& in,
                                  const std::shared_ptr<const OutputFolder>& folder, const std::string& job_id) {
  LiveJobStatus& live = *in.status;
  const fs::path& output_dir = folder->path();
  auto first = make_context(in.config, folder, job_id, in.item_ids, *in.clock);
  (void)write_checkpoint(*first, {}, "running", "metadata");

  std::expected<void, Error> prepared = provider.prepare_job(in.config, in.item_ids, live, in.cancel, *in.environment);
  if (!prepared) {
    const JobState state = in.cancel.is_set() ? JobState::cancelled : JobState::failed;
    std::int64_t finished_at = in.clock->unix_millis();
    CheckpointOutputPaths outputs;
    outputs.run_summary = written_or_reported(
        live, write_run_summary(output_dir, *first, {}, json::enum_name(state), finished_at, {}));
    write_last_checkpoint(live, *first, {}, json::enum_name(state), "metadata", outputs);
    return JobEnd{state, std::nullopt, std::nullopt, {}, finished_at, prepared.error().message()};
  }
  std::lock_guard lock(live.mutex);
  live.status.total = in.item_ids.size();
  live.status.queued = in.item_ids.size();
  live.status.stage_progress = initial_stage_progress(in.item_ids.size());
  return std::nullopt;
}

// The thread that commits a job's images. However the job leaves, even by an exception, the queue is closed before
// the thread is joined: the writer then commits what it was handed and ends, instead of waiting for more for good.
class JobWriter {
 public:
  template <class F>
  JobWriter(sync::BoundedQueue<WriteItem>& queue, F work) : queue_(queue), thread_(std::move(work)) {}
  JobWriter(const JobWriter&) = delete;
  JobWriter& operator=(const JobWriter&) = delete;
  ~JobWriter() { finish(); }

  void finish() {
    queue_.close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  sync::BoundedQueue<WriteItem>& queue_;
  std::jthread thread_;
};

void enter_stage(const DownloadJobInputs& in, JobStage stage) {
  set_job_stage(*in.status, stage);
  if (in.stage_probe) in.stage_probe(stage);
}

// The job's work once it holds its folder: everything up to its final state.
JobEnd run_locked_job(const Engine& engine, DownloadJobInputs& in, const std::shared_ptr<const OutputFolder>& folder,
                      const std::string& job_id) {
  LiveJobStatus& live = *in.status;
  const fs::path& output_dir = folder->path();
  // Partial images and record files of a run that was killed; a live writer's files carry its running pid.
  platform::fs::remove_orphaned_temp_files(folder->root(), image_temp_ending);
  if (auto tasks = folder->folder(checkpoint_path("", job_id).parent_path(), false)) {
    platform::fs::remove_orphaned_temp_files(*tasks, image_temp_ending);
  }
  auto found_provider = engine.provider(in.config.provider);
  if (!found_provider) {
    push_recent_error(live, found_provider.error().message());
    return ended_in_preflight(in.clock->unix_millis());
  }
  const Provider& provider = **found_provider;
  if (provider.prepares_job(in.config)) {
    if (auto ended = prepare_job(provider, in, folder, job_id)) return std::move(*ended);
  }

  std::shared_ptr<const JobContext> context = make_context(in.config, folder, job_id, in.item_ids, *in.clock);
  ExistingOutputs existing;
  if (!in.config.overwrite && provider.matches_existing_outputs(in.config)) {
    existing = scan_existing_outputs(*folder, in.config.naming_template, &in.item_ids);
  }
  const std::size_t parallel_items = normalized_workers(in.config, in.item_ids.size());
  auto client = build_http_client(in.config.request_timeout_secs, parallel_items, in.config.proxy_url,
                                  *in.environment);
  if (!client) {
    std::int64_t finished_at = in.clock->unix_millis();
    CheckpointOutputPaths outputs;
    outputs.run_summary =
        written_or_reported(live, write_run_summary(output_dir, *context, {}, "failed", finished_at, {}));
    write_last_checkpoint(live, *context, {}, "failed", "preflight", outputs);
    JobEnd end = ended_in_preflight(finished_at);
    end.reason = fmt::format("client build failed: {}", client.error().message());
    return end;
  }

  auto outcomes = std::make_shared<JobOutcomes>();
  // A file recorded for one panorama, in this run or an earlier one, is only ever replaced by that panorama.
  auto claims = std::make_shared<NameClaims>(output_dir, in.item_ids, folder);
  claims->seed_from_manifest();
  sync::BoundedQueue<WriteItem> queue(write_queue_capacity(*in.environment));
  std::optional<std::string> writer_failure;
  JobWriter writer(queue, [&] {
    try {
      run_writer_task(queue, live, *outcomes, *folder, context.get(), claims.get(), in.commit_probe);
    } catch (const std::exception& e) {
      writer_failure = e.what();
      queue.close();
    } catch (...) {
      writer_failure = "an unknown error";
      queue.close();
    }
  });

  enter_stage(in, JobStage::metadata);
  (void)write_checkpoint(*context, {}, "running", "metadata");

  std::vector<std::string> pending;
  std::vector<ManifestRow> refused;
  std::uint64_t found = 0;
  {
    std::lock_guard lock(outcomes->mutex);
    outcomes->rows.reserve(in.item_ids.size());
  }
  // The ids move on to the items: nothing reads the job's list after this.
  for (auto& id : in.item_ids) {
    auto taken = existing.take(id);
    if (!taken) {
      pending.push_back(std::move(id));
      continue;
    }
    ManifestRow row = std::move(*taken);
    row.status = "exists";
    row.stage = "done";
    row = claim_present_image(*claims, std::move(row));
    if (row.status != "exists") {
      refused.push_back(std::move(row));
      continue;
    }
    std::lock_guard lock(outcomes->mutex);
    outcomes->rows.push_back(row);
    ++found;
  }
  existing = {};
  in.item_ids = {};
  finish_preflight_stage(live, *outcomes, found);
  for (ManifestRow& row : refused) record_item_outcome(live, *outcomes, std::move(row), 0, context.get());
  if (!pending.empty()) {
    std::lock_guard lock(outcomes->mutex);
    if (!outcomes->rows.empty()) {
      (void)write_checkpoint(*context, outcomes->rows, "running", "preflight");
      should_persist_progress(*context, outcomes->rows.size(), true);
    }
  }

  EngineLimits& limits = engine.limits();
  ItemHandles handles{&provider, &limits, in.config, output_dir, folder, in.status, outcomes, claims, context,
                      in.cancel, &*client, &queue,
                      tile_concurrency_per_panorama(std::min(std::max<std::size_t>(pending.size(), 1), parallel_items),
                                                    *in.environment),
                      FetchContext{in.environment, in.clock}};
  enter_stage(in, JobStage::tiles);
  OpenedItemStream opened = provider.open_items(in.config, std::move(pending), in.cancel, parallel_items);
  if (provider.has_head_start(in.config)) {
    opened.stream = std::make_unique<HeadStartStream>(provider, handles, std::move(opened.stream),
                                                      head_start_window(parallel_items));
  }
  // Without the allowance, items waiting on the writer would give their canvases back only for the next items to
  // map fresh ones. Once no item runs, the job's idle buffers wait a little for the next job, then go back to the
  // system.
  platform::image::PixelPool::Allowance pixels =
      limits.pixels().allow_idle(limits.job_pixel_allowance(parallel_items));
  drive_download_items(handles, *opened.stream, parallel_items);
  limits.keep_warm(std::move(pixels));

  std::optional<std::string> producer_error;
  if (opened.producer) {
    try {
      if (auto produced = opened.producer->get(); !produced) producer_error = produced.error().message();
    } catch (const std::exception& e) {
      producer_error = fmt::format("下载元信息读取失败：{}", e.what());
    }
  }
  writer.finish();
  std::optional<std::string> reason;
  if (writer_failure) reason = fmt::format("write pipeline failed: {}", *writer_failure);
  if (producer_error) reason = reason ? fmt::format("{}; {}", *reason, *producer_error) : *producer_error;
  enter_stage(in, JobStage::write);

  std::uint64_t total;
  {
    std::lock_guard lock(live.mutex);
    total = live.status.total;
  }
  // Every item's thread and the writer have been joined: the rows change no more, and the record files are written
  // from them as they are.
  const RecordedRows& rows = outcomes->rows;
  ManifestOutputs files = write_job_manifests(*folder, rows, [&] {
    if (in.commit_probe) in.commit_probe(CommitPoint::merging, "");
  });
  for (const auto& failure : files.write_failures) report_record_failure(live, failure);
  // Only a file this run wrote is named as the run's: a manifest left as it was holds none of this run's rows.
  std::optional<fs::path> manifest;
  if (files.manifest_written()) manifest = files.manifest_path;
  const JobState state = in.cancel.is_set()                     ? JobState::cancelled
                         : (writer_failure || producer_error) ? JobState::failed
                                                              : JobState::completed;
  std::int64_t finished_at = in.clock->unix_millis();
  auto summary = written_or_reported(
      live, write_run_summary(output_dir, *context, rows, json::enum_name(state), finished_at,
                              {manifest, files.failed_list_path, files.failed_retry_path}));
  write_last_checkpoint(live, *context, rows, json::enum_name(state), "done",
                        {manifest, summary, files.failed_list_path, files.failed_retry_path});
  remove_checkpoint_temporaries(*context);
  return JobEnd{state,
                JobStage::done,
                stage_progress_for_rows(total, rows, "done"),
                {manifest, files.failed_list_path, files.failed_retry_path, summary},
                finished_at,
                std::move(reason)};
}

// The folder's lock, through its descriptor: a place swapped for a link or a file refuses with its text.
std::expected<std::variant<platform::fs::FolderLock, platform::fs::FolderLock::Busy>, Error> take_folder_lock(
    const OutputFolder& folder) {
  auto records = folder.folder(".garvik", true);
  if (!records) return std::unexpected(std::move(records.error()));
  auto lock = [&] {
    std::lock_guard turn(folder_lock_turn());
    return platform::fs::FolderLock::try_take(*records, "folder.lock", folder_lock_holder());
  }();
  if (lock) return lock;
  if (lock.error().is(Error::Kind::not_regular)) return std::unexpected(Error(folder.refusal(".garvik/folder.lock", false)));
  return std::unexpected(Error(fmt::format("output directory could not be locked: {}", lock.error().message())));
}

// A job that something threw out of part way failed, and says why.
JobEnd ended_by_exception(std::exception_ptr thrown, std::int64_t finished_at) {
  std::string what = "an unknown error";
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::bad_alloc&) {
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  JobEnd end;
  end.finished_at = finished_at;
  end.reason = fmt::format("the job stopped on an unexpected error: {}", what);
  return end;
}

}  // namespace

void run_download_job(const Engine& engine, DownloadJobInputs in) {
  LiveJobStatus& live = *in.status;
  set_job_state(live, JobState::running);
  set_job_stage(live, JobStage::preflight);
  // One folder for the preview and the job: the configured text without surrounding blanks.
  in.config.output_dir = std::string(platform::text::trim(in.config.output_dir));
  const fs::path output_dir(in.config.output_dir);
  std::string job_id;
  {
    std::lock_guard lock(live.mutex);
    job_id = live.status.id;
  }
  // Without its folder the job can write nothing; it fails instead of recording every item as failed.
  if (auto made = platform::fs::create_directories(output_dir); !made || output_dir.empty()) {
    push_recent_error(live, fmt::format("output directory could not be created: {}",
                                        made ? "no output directory was given" : made.error().message()));
    finish_status(live, ended_in_preflight(in.clock->unix_millis()));
    return;
  }
  // The lock, the claims, the checkpoints: a job that cannot keep them would keep none of its promises.
  if (auto unusable = records_folder_unusable(output_dir)) {
    push_recent_error(live, std::move(*unusable));
    finish_status(live, ended_in_preflight(in.clock->unix_millis()));
    return;
  }
  // Opened once: every file of the job below the folder is reached through it, never through a link.
  auto folder = OutputFolder::open(output_dir, in.place_probe);
  if (!folder) {
    push_recent_error(live, fmt::format("output directory could not be opened: {}", folder.error().message()));
    finish_status(live, ended_in_preflight(in.clock->unix_millis()));
    return;
  }
  JobEnd end;
  {
    // One job writes a folder at a time: the names its panoramas claim, the manifest it merges at its end and the
    // files it cleans up are then its alone. The lock goes before the final state is told.
    auto folder_lock = take_folder_lock(**folder);
    if (!folder_lock || std::holds_alternative<platform::fs::FolderLock::Busy>(*folder_lock)) {
      push_recent_error(live, folder_lock ? folder_busy_error(
                                                output_dir, std::get<platform::fs::FolderLock::Busy>(*folder_lock).holder)
                                          : folder_lock.error().message());
      end = ended_in_preflight(in.clock->unix_millis());
    } else {
      // Whatever the job's work throws, its writer and items have ended on the way out; the job then fails with
      // the reason, and the lock goes before the state is told, as after any other end.
      try {
        end = run_locked_job(engine, in, *folder, job_id);
      } catch (...) {
        end = ended_by_exception(std::current_exception(), in.clock->unix_millis());
      }
    }
  }
  finish_status(live, end);
}

std::expected<SinglePanoramaCheck, Error> check_single_panorama(std::string_view panoid, const JobConfig& config,
                                                                const platform::http::Client& client,
                                                                const OutputFolder& folder, const FetchContext& fetch) {
  const sync::CancelFlag never;
  MetadataOutcome meta = fetch_panorama_metadata(panoid, client, config, never, fetch);
  switch (meta.kind) {
    case MetadataOutcome::Kind::no_streetview:
      return std::unexpected(Error(fmt::format("Google 影像 {} 已不可用", panoid)));
    case MetadataOutcome::Kind::no_metadata:
      return std::unexpected(Error(fmt::format("Google 影像 {} 没有元信息", panoid)));
    case MetadataOutcome::Kind::failed:
      return std::unexpected(Error(meta.message));
    case MetadataOutcome::Kind::found:
      break;
  }
  auto existing = check_existing_panorama(config, folder, meta.metadata);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!*existing) return SinglePanoramaCheck{};
  const ManifestRow& row = **existing;
  auto bytes = folder.read_file(row.filename, max_image_file_bytes,
                                fmt::format("{} is larger than any image a job writes",
                                            platform::text::to_valid_utf8(folder.shown(row.filename).native())));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::unexpected(Error("missing file", Error::Kind::not_found));
  auto decoded = decode_image_bytes({reinterpret_cast<const std::uint8_t*>((*bytes)->data()), (*bytes)->size()},
                                    fs::path(row.filename));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  for (auto [text, actual] : {std::pair{&row.width, decoded->width()}, {&row.height, decoded->height()}}) {
    auto parsed = platform::text::parse_unsigned_decimal(*text, 0xFFFFFFFFu);
    if (!parsed) return std::unexpected(Error(parsed.error()));
    if (*parsed != actual) return std::unexpected(Error(fmt::format("Google 影像 {} 的解码尺寸不一致", panoid)));
  }
  return SinglePanoramaCheck{std::move(**existing)};
}

std::expected<std::unordered_set<std::string>, Error> confirm_existing_panoramas(
    const std::vector<std::string>& candidates, const platform::http::Client& client, const JobConfig& config,
    const OutputFolder& folder, std::size_t parallel, const FetchContext& fetch) {
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> failed = false;
  std::mutex mutex;
  std::unordered_set<std::string> confirmed;
  std::optional<Error> first_error;
  auto work = [&] {
    while (!failed.load()) {
      const std::size_t index = next.fetch_add(1);
      if (index >= candidates.size()) return;
      auto checked = check_single_panorama(candidates[index], config, client, folder, fetch);
      std::lock_guard lock(mutex);
      if (!checked) {
        if (!first_error) first_error = std::move(checked.error());
        failed.store(true);
      } else if (checked->present) {
        confirmed.insert(candidates[index]);
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t wanted = std::min(std::max<std::size_t>(parallel, 1), candidates.size());
    try {
      for (std::size_t i = 1; i < wanted; ++i) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer helpers only means fewer checks at once; the calling thread still works through the rest.
    }
    work();
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return confirmed;
}

}  // namespace garvik::core
