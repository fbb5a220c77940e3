#pragma once
// Provider: one source of imagery behind the download engine (Street View, Mapillary). The engine runs every job
// the same way and asks the job's provider for what differs: how inputs read, what a job needs before it may
// start, any work before the items (an area fetch), the stream of items, and one item's download. Providers hold
// no state of their own between calls and are safe to use from many threads at once.

#include <any>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/job_config.h"
#include "core/job_preview.h"
#include "core/live_status.h"
#include "core/write_item.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/process/environment.h"
#include "platform/sync/cancel_flag.h"

namespace garvik::core {

struct ItemHandles;

// The result of an item's head start (Provider::head_start), run on another thread while earlier items of the
// job were still under way. Thread-safe.
class ItemHeadStart {
 public:
  void finish(std::any result);
  // Waits until the head start has finished and takes its result: empty when it had none to give.
  std::any take();

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::any result_;
};

// One item of a job: its id, for items read from a complete Mapillary metadata file that image's record, and the
// item's head start when its provider has one.
struct DownloadItem {
  std::string id;
  std::optional<platform::json::Value> record;
  std::shared_ptr<ItemHeadStart> head_start = nullptr;
};

// A job's items in order. next() blocks until an item arrives and answers none once the stream has ended.
class ItemStream {
 public:
  virtual ~ItemStream() = default;
  virtual std::optional<DownloadItem> next() = 0;
};

// The ids of a list, in order.
std::unique_ptr<ItemStream> id_stream(std::vector<std::string> ids);

struct OpenedItemStream {
  std::unique_ptr<ItemStream> stream;
  // The reader of a metadata file, when there is one: its result once the stream has ended.
  std::optional<std::future<std::expected<void, Error>>> producer;
};

// A failure after the item's zoom was chosen, so its row carries that zoom rather than the configured one.
struct ZoomedFailure {
  std::uint8_t zoom;
  Error error;
};

// What one item's download yields: an image for the writer, a finished row, or a failure for the row.
using ProviderOutcome = std::variant<WriteItem, ManifestRow, Error, ZoomedFailure>;

class Provider {
 public:
  virtual ~Provider() = default;

  // The `provider` value of the configurations it serves.
  virtual std::string_view name() const = 0;

  // The ids of the configuration's inputs, with the counts a preview shows.
  virtual std::expected<InputSummary, Error> load_inputs(const JobConfig& config) const = 0;

  // Whether the configuration's settings let a job start (a token, say); nothing is read but settings.
  virtual std::expected<void, Error> validate(const JobConfig& config,
                                              const platform::process::Environment& environment) const = 0;

  // Whether a job of this configuration finds its own items, so it may start without ids.
  virtual bool finds_own_items(const JobConfig&) const { return false; }

  // Whether the job has work before its items; when it has, prepare_job runs it once the output folder exists and
  // may change the configuration and the item ids. A failure ends the job.
  virtual bool prepares_job(const JobConfig&) const { return false; }
  virtual std::expected<void, Error> prepare_job(JobConfig&, std::vector<std::string>&, LiveJobStatus&,
                                                 const platform::sync::CancelFlag&,
                                                 const platform::process::Environment&) const {
    return {};
  }

  // Whether outputs an earlier run left are matched by file name before the items start.
  virtual bool matches_existing_outputs(const JobConfig&) const { return false; }

  // The job's items: by default the pending ids in order.
  virtual OpenedItemStream open_items(const JobConfig&, std::vector<std::string> pending,
                                      const platform::sync::CancelFlag&, std::size_t) const {
    return {id_stream(std::move(pending)), std::nullopt};
  }

  // One item from its id to its outcome; never throws on a failure of the item itself.
  virtual ProviderOutcome download_item(const ItemHandles& handles, const DownloadItem& item) const = 0;

  // Whether the job's items have a head start: work that may run before the item's turn, while earlier items are
  // under way, so that its waiting overlaps theirs. Its result reaches download_item in the item's head start.
  virtual bool has_head_start(const JobConfig&) const { return false; }
  // The head start of one item, on a thread of its own. It must watch the job's cancel flag and never throw.
  virtual std::any head_start(const ItemHandles&, const DownloadItem&) const { return {}; }
};

}  // namespace garvik::core
