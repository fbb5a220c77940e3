#pragma once
// One download job from its first step to its final state: preparation (output folder, Mapillary area, outputs
// already on disk, limits, HTTP client, writer, first checkpoint), the items through the per-item pipeline with at
// most `parallel items` under way, the single writer that commits every encoded panorama, and the job files.
//
// Threads: the job runs on its caller's thread; each slot of parallel items is a thread of its own that takes the
// next item when it is free; the writer is one more thread. Everything the job learns goes into its shared
// LiveJobStatus and the files of its output directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/checkpoint_file.h"
#include "core/image_commit.h"
#include "core/job_config.h"
#include "core/job_outcomes.h"
#include "core/live_status.h"
#include "core/manifest_row.h"
#include "core/name_claims.h"
#include "core/output_folder.h"
#include "core/provider.h"
#include "core/streetview_request.h"
#include "core/write_item.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/process/environment.h"
#include "platform/sync/bounded_queue.h"
#include "platform/sync/cancel_flag.h"
#include "platform/sync/clock.h"

namespace garvik::core {

class Engine;
class EngineLimits;

struct DownloadJobInputs {
  JobConfig config;
  std::vector<std::string> item_ids;
  SharedJobStatus status;
  platform::sync::CancelFlag cancel;
  const platform::process::Environment* environment = &platform::process::process_environment();
  const platform::sync::Clock* clock = &platform::sync::system_clock();  // back-offs and the times recorded
  CommitProbe commit_probe = {};  // test seam: see CommitPoint
  // Test seam: called as the job enters each stage after the preflight, on the job's thread; it may hold or throw.
  std::function<void(JobStage)> stage_probe = {};
  // Test seam: called with each place below the output folder just before the job opens it; it may swap the place.
  OutputFolder::PlaceProbe place_probe = {};
};

// The lock a job holds on its output folder for as long as it writes there, and the text of a refusal.
std::filesystem::path folder_lock_path(const std::filesystem::path& output_dir);
std::string folder_busy_error(const std::filesystem::path& output_dir, std::string_view holder);
// The refusal when another job writes the folder now; none when it is free (or has no lock file yet).
std::optional<std::string> output_folder_busy(const std::filesystem::path& output_dir);

// Runs the whole job on the calling thread through the engine's provider for the job; returns when the final state
// is set. By then the job has let go of its folder, so whoever sees that state may start the next job into it. A job
// that fails, for whatever reason and even by an exception, says why in the last of its recent errors, told together
// with the state.
void run_download_job(const Engine& engine, DownloadJobInputs inputs);

// What every item of a job shares.
struct ItemHandles {
  const Provider* provider = nullptr;
  EngineLimits* limits = nullptr;
  JobConfig config;
  std::filesystem::path output_dir;
  // The job's output folder, opened once: every look at what is already there and every write goes through it.
  std::shared_ptr<const OutputFolder> folder;
  SharedJobStatus status;
  std::shared_ptr<JobOutcomes> outcomes;
  std::shared_ptr<NameClaims> claims;  // none for single items, whose caller keeps its own record of names
  std::shared_ptr<const JobContext> context;
  platform::sync::CancelFlag cancel;
  const platform::http::Client* client = nullptr;
  platform::sync::BoundedQueue<WriteItem>* write_queue = nullptr;
  std::size_t per_panorama_tiles = 8;
  FetchContext fetch;
};

// One item, from the first cancel check to its outcome: a WriteItem sent to the writer, a recorded row, or
// nothing when the job was cancelled before it started. Never fails.
void process_download_item(const ItemHandles& handles, const DownloadItem& item);

// Runs items with at most `parallel_items` at once until the stream ends and every item is done.
void drive_download_items(const ItemHandles& handles, ItemStream& stream, std::size_t parallel_items);

// The single consumer of the write queue: claims each item's name, commits one item at a time and records its row.
// Ends when the queue is closed and empty. Every image goes through `folder`, the job's open output folder.
// `claims` may be null (no claims: single items), and `context` too (no checkpoint).
void run_writer_task(platform::sync::BoundedQueue<WriteItem>& queue, LiveJobStatus& status, JobOutcomes& outcomes,
                     const OutputFolder& folder, const JobContext* context, NameClaims* claims,
                     const CommitProbe& probe = {});

// A row of an image already at its name, once the name is claimed for the row's panorama; the refusal when another
// panorama holds it.
ManifestRow claim_present_image(NameClaims& claims, ManifestRow row);

// One item through the same pipeline and commit as a job's items, on the calling thread, into the configuration's
// output folder, opened by the caller (`folder`), writing nothing else: no manifest, checkpoint or summary, for
// callers that keep their own records of single panoramas. The row names the configuration's provider as a job's
// rows do; none when the flag was set before the item began.
std::optional<ManifestRow> download_single_item(const Provider& provider, EngineLimits& limits,
                                                const JobConfig& config,
                                                const std::shared_ptr<const OutputFolder>& folder,
                                                const DownloadItem& item,
                                                const platform::http::Client& client, std::size_t per_panorama_tiles,
                                                const platform::sync::CancelFlag& cancel,
                                                const FetchContext& fetch = {});

// Whether one panorama is already present, complete and of the right size.
struct SinglePanoramaCheck {
  std::optional<ManifestRow> present;  // none: absent, it still has to be downloaded
};
std::expected<SinglePanoramaCheck, Error> check_single_panorama(std::string_view panoid, const JobConfig& config,
                                                                const platform::http::Client& client,
                                                                const OutputFolder& folder,
                                                                const FetchContext& fetch = {});

// The candidates whose output is present and sound, checked with at most `parallel` under way on the calling
// thread and helpers of its own. The first failing check ends the confirmation with its error; checks already
// under way finish first, and no further one starts.
std::expected<std::unordered_set<std::string>, Error> confirm_existing_panoramas(
    const std::vector<std::string>& candidates, const platform::http::Client& client, const JobConfig& config,
    const OutputFolder& folder, std::size_t parallel, const FetchContext& fetch = {});

}  // namespace garvik::core
