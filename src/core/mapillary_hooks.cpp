/*
 * Holds the one set of Mapillary hooks a program uses, and a simple stream over a list of ids. The
 * storage starts with placeholder hooks, so calling one before installation gives an error value
 * rather than calling an empty std::function. Installing replaces the whole set, and
 * mapillary_hooks returns a reference to that same storage.
 */
#include "core/mapillary_hooks.h"

#include <mutex>

namespace garvik::core {

namespace {

constexpr const char* not_available = "Mapillary downloads are not available in this program";

class VectorStream final : public ItemStream {
 public:
  explicit VectorStream(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  std::optional<DownloadItem> next() override {
    // The lock makes reading the position and advancing it one step, so threads sharing the stream
    // do not receive the same id.
    std::lock_guard lock(mutex_);
    if (next_ >= ids_.size()) return std::nullopt;
    // The id is moved out of the list, so the stream can be read only once.
    return DownloadItem{std::move(ids_[next_++]), std::nullopt};
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ids_;
  std::size_t next_ = 0;
};

MapillaryHooks unavailable_hooks() {
  MapillaryHooks hooks;
  hooks.load_inputs = [](const JobConfig&) -> std::expected<InputSummary, Error> {
    return std::unexpected(Error("Mapillary image id inputs are not available in this build"));
  };
  hooks.download_image = [](const std::filesystem::path&, const DownloadItem&, const platform::http::Client&,
                            const JobConfig&, const platform::sync::CancelFlag&,
                            platform::sync::Semaphore&) -> ItemOutcome { return Error(not_available); };
  hooks.fetch_area = [](const JobConfig&, LiveJobStatus&,
                        const platform::sync::CancelFlag&) -> std::expected<std::filesystem::path, Error> {
    return std::unexpected(Error(not_available));
  };
  hooks.load_metadata_ids = [](const std::filesystem::path&) -> std::expected<std::vector<std::string>, Error> {
    return std::unexpected(Error(not_available));
  };
  // This placeholder works instead of failing: it streams the pending ids, with no records and no
  // producer to wait for.
  hooks.open_item_stream = [](const JobConfig&, std::vector<std::string> pending, const platform::sync::CancelFlag&,
                              std::size_t) { return OpenedItemStream{id_stream(std::move(pending)), std::nullopt}; };
  return hooks;
}

MapillaryHooks& hooks_storage() {
  // A local static is built on first use, so the placeholders exist however early the first call
  // comes.
  static MapillaryHooks hooks = unavailable_hooks();
  return hooks;
}

}  // namespace

std::unique_ptr<ItemStream> id_stream(std::vector<std::string> ids) {
  return std::make_unique<VectorStream>(std::move(ids));
}

void install_mapillary_hooks(MapillaryHooks hooks) { hooks_storage() = std::move(hooks); }

const MapillaryHooks& mapillary_hooks() { return hooks_storage(); }

}  // namespace garvik::core
