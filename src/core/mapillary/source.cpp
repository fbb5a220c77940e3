/*
 * Connects the Mapillary loading, download and area-fetch functions to the hooks the engine calls.
 * The lambdas mostly pass their arguments on; the download hook also moves an item's own record
 * into the configuration, and the id hook turns an output parameter into a return value. All five
 * hooks are set before the set is installed in one call.
 */
#include "core/mapillary/source.h"

#include "core/mapillary/area_fetch.h"
#include "core/mapillary/download.h"
#include "core/mapillary/image_ids.h"
#include "core/mapillary/metadata_file.h"
#include "core/mapillary_hooks.h"

namespace garvik::core::mapillary {

namespace fs = std::filesystem;

void install_mapillary_source() {
  MapillaryHooks hooks;
  hooks.load_inputs = [](const JobConfig& config) { return load_mapillary_inputs(config); };
  hooks.download_image = [](const fs::path& output_dir, const DownloadItem& item, const platform::http::Client& client,
                            const JobConfig& config, const platform::sync::CancelFlag& cancel,
                            platform::sync::Semaphore& image_limit) -> ItemOutcome {
    if (!item.record) return download_mapillary_image(client, config, output_dir, item.id, cancel, image_limit);
    // An item streamed from the complete metadata file brings its own record.
    JobConfig own = config;
    // The shared configuration is const and other items may be using it, so the record goes into a
    // copy that lives for this call only.
    own.mapillary.metadata = *item.record;
    return download_mapillary_image(client, own, output_dir, item.id, cancel, image_limit);
  };
  hooks.fetch_area = [](const JobConfig& config, LiveJobStatus& status, const platform::sync::CancelFlag& cancel) {
    return fetch_mapillary_area(config, status, cancel);
  };
  hooks.load_metadata_ids = [](const fs::path& file) -> std::expected<std::vector<std::string>, Error> {
    std::vector<std::string> ids;
    // The ids arrive through the second argument, and the loaded value itself is not used. On
    // failure, ids gathered so far are dropped with the error.
    if (auto loaded = load_mapillary_metadata(file, ids); !loaded) return std::unexpected(std::move(loaded.error()));
    return ids;
  };
  hooks.open_item_stream = [](const JobConfig& config, std::vector<std::string> pending,
                              const platform::sync::CancelFlag& cancel, std::size_t parallel_items) {
    return open_item_stream(config, std::move(pending), cancel, parallel_items);
  };
  install_mapillary_hooks(std::move(hooks));
}

}  // namespace garvik::core::mapillary
