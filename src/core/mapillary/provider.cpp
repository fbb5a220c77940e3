/*
 * Connects Mapillary to the provider interface by handing each step to the functions that do the
 * work. The provider keeps no state of its own: the config, status, cancel flag and handles come
 * in with the calls. Preparing a job with a bounding box rewrites the config and the item list, so
 * items must be opened from the config as it stands afterwards. A streamed item may carry its
 * metadata record, which is then passed on to the download through a copy of the config.
 */
#include "core/mapillary/provider.h"

#include "core/download_job.h"
#include "core/engine_limits.h"
#include "core/job_stages.h"
#include "core/mapillary/area_fetch.h"
#include "core/mapillary/download.h"
#include "core/mapillary/image_ids.h"
#include "core/mapillary/metadata_file.h"
#include "core/mapillary_checks.h"
#include "platform/text/utf8.h"

namespace garvik::core::mapillary {

namespace {

class MapillaryProvider final : public Provider {
 public:
  std::string_view name() const override { return "mapillary"; }

  std::expected<InputSummary, Error> load_inputs(const JobConfig& config) const override {
    return load_mapillary_inputs(config);
  }

  std::expected<void, Error> validate(const JobConfig& config,
                                      const platform::process::Environment& environment) const override {
    return validate_mapillary_options(config, environment);
  }

  // With a bounding box the ids are unknown until prepare_job has fetched the area.
  bool finds_own_items(const JobConfig& config) const override { return config.mapillary.bbox.has_value(); }

  // True even without a bounding box, because prepare_job also checks the options again.
  bool prepares_job(const JobConfig&) const override { return true; }

  // The options are checked again with the job's own environment; a bounding box is fetched into a complete
  // metadata file, whose images become the job's items.
  std::expected<void, Error> prepare_job(JobConfig& config, std::vector<std::string>& item_ids, LiveJobStatus& status,
                                         const platform::sync::CancelFlag& cancel,
                                         const platform::process::Environment& environment) const override {
    if (auto valid = validate_mapillary_options(config, environment); !valid) return valid;
    // Without a bounding box the config and the given item ids stay as they are.
    if (!config.mapillary.bbox) return {};
    set_job_stage(status, JobStage::metadata);
    auto file = fetch_mapillary_area(config, status, cancel);
    if (!file) return std::unexpected(std::move(file.error()));
    // The config stores the path as text. The load below opens the path object itself and does not
    // depend on this conversion.
    config.mapillary.metadata_file = platform::text::to_valid_utf8(file->native());
    // Loaded into a local list, so a failed load leaves item_ids unchanged.
    std::vector<std::string> ids;
    if (auto loaded = load_mapillary_metadata(*file, ids); !loaded) return std::unexpected(std::move(loaded.error()));
    item_ids = std::move(ids);
    return {};
  }

  OpenedItemStream open_items(const JobConfig& config, std::vector<std::string> pending,
                              const platform::sync::CancelFlag& cancel, std::size_t parallel_items) const override {
    return open_item_stream(config, std::move(pending), cancel, parallel_items);
  }

  ProviderOutcome download_item(const ItemHandles& h, const DownloadItem& item) const override {
    const DownloadContext context{h.fetch.environment, h.fetch.clock};
    ItemOutcome outcome = [&] {
      if (!item.record) {
        return download_mapillary_image(*h.client, h.config, h.folder, item.id, h.cancel, h.limits->encodes(),
                                        context);
      }
      // An item streamed from the complete metadata file brings its own record.
      JobConfig own = h.config;
      own.mapillary.metadata = *item.record;
      return download_mapillary_image(*h.client, own, h.folder, item.id, h.cancel, h.limits->encodes(), context);
    }();
    // Moves whichever alternative the outcome holds into the wider result type the interface
    // returns.
    return std::visit([](auto&& value) -> ProviderOutcome { return std::move(value); }, std::move(outcome));
  }
};

}  // namespace

std::unique_ptr<const Provider> mapillary_provider() { return std::make_unique<MapillaryProvider>(); }

}  // namespace garvik::core::mapillary
