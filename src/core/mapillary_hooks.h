#pragma once
// The seam between the download engine and the Mapillary source. The engine calls Mapillary work only through
// these hooks, so the source can live above the engine and be linked only into the programs that offer it. A
// program installs the real hooks once at start; until then every hook fails with a clear message.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/job_config.h"
#include "core/job_preview.h"
#include "core/live_status.h"
#include "core/write_item.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/sync/cancel_flag.h"
#include "platform/sync/semaphore.h"

namespace garvik::core {

// One item of a job: its id, and for items read from a complete Mapillary metadata file, that image's record.
struct DownloadItem {
  std::string id;
  std::optional<platform::json::Value> record;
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

struct MapillaryHooks {
  std::function<std::expected<InputSummary, Error>(const JobConfig&)> load_inputs;
  std::function<ItemOutcome(const std::filesystem::path& output_dir, const DownloadItem& item,
                            const platform::http::Client& client, const JobConfig& config,
                            const platform::sync::CancelFlag& cancel, platform::sync::Semaphore& image_limit)>
      download_image;
  // Runs the area-fetch program for the job's bounding box; the path of the complete metadata file.
  std::function<std::expected<std::filesystem::path, Error>(const JobConfig& config, LiveJobStatus& status,
                                                            const platform::sync::CancelFlag& cancel)>
      fetch_area;
  // The image ids of a complete metadata file, in file order.
  std::function<std::expected<std::vector<std::string>, Error>(const std::filesystem::path& file)> load_metadata_ids;
  // The job's items: from its metadata file when it names one, else its pending ids.
  std::function<OpenedItemStream(const JobConfig& config, std::vector<std::string> pending,
                                 const platform::sync::CancelFlag& cancel, std::size_t parallel_items)>
      open_item_stream;
};

// Called once when a program starts, before any job runs; not synchronised with running jobs.
void install_mapillary_hooks(MapillaryHooks hooks);
const MapillaryHooks& mapillary_hooks();

}  // namespace garvik::core
