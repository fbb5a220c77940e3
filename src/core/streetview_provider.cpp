/*
 * Turns one panorama id into a JPEG ready to be written, or into a status row or failure that says
 * why there is none. An item passes through metadata, file name, a check for existing output, tile
 * assembly and encoding, and can leave early with a row or an error. The metadata may have been
 * fetched ahead by the provider's head start, which hands it over inside a std::any. The provider
 * object has no fields; client, config, limits and cancel flag come in through the handles.
 */
#include "core/streetview_provider.h"

#include <exception>

#include <fmt/format.h>

#include "core/download_job.h"
#include "core/engine_limits.h"
#include "core/existing_outputs.h"
#include "core/inputs.h"
#include "core/jpeg_encode.h"
#include "core/manifest_rows.h"
#include "core/naming.h"
#include "core/streetview_metadata.h"
#include "core/streetview_tiles.h"

namespace garvik::core {

namespace {

// The item's metadata: from its head start when that fetched it, else fetched now.
MetadataOutcome item_metadata(const ItemHandles& h, const DownloadItem& item) {
  if (item.head_start) {
    std::any ahead = item.head_start->take();
    // The pointer form of the cast yields null instead of throwing when the std::any is empty or
    // holds another type, and the item then falls through to its own fetch.
    if (auto* meta = std::any_cast<MetadataOutcome>(&ahead)) return std::move(*meta);
  }
  return fetch_panorama_metadata(item.id, *h.client, h.config, h.cancel, h.fetch);
}

ProviderOutcome streetview_item(const ItemHandles& h, const DownloadItem& item) {
  const std::string& id = item.id;
  const JobConfig& config = h.config;
  auto cancelled_row = [&](std::uint8_t zoom) { return build_status_row(id, "cancelled", zoom, ""); };
  if (h.cancel.is_set()) return cancelled_row(config.zoom);

  MetadataOutcome meta = item_metadata(h, item);
  switch (meta.kind) {
    case MetadataOutcome::Kind::no_streetview:
      return build_status_row(id, "no_streetview", config.zoom, "");
    case MetadataOutcome::Kind::no_metadata:
      return build_status_row(id, "no_metadata", config.zoom, "");
    case MetadataOutcome::Kind::failed:
      if (h.cancel.is_set() || meta.cancelled) return cancelled_row(config.zoom);
      return build_failure_row(id, "failed", config.zoom, meta.message);
    case MetadataOutcome::Kind::found:
      break;
  }
  PanoramaMetadata& metadata = meta.metadata;
  // The metadata's zoom wins when it has one: with 3 in the config and 5 in the metadata, the file
  // name, tile requests, cancelled rows and written item below use 5.
  std::uint8_t zoom = metadata.zoom.value_or(config.zoom);
  auto fail = [&](Error e) { return ZoomedFailure{zoom, std::move(e)}; };

  if (h.cancel.is_set()) return cancelled_row(zoom);
  std::string file_name = render_file_name(config.naming_template, metadata, zoom);
  // One look before the check decides both answers: what is at the name now is either a usable image (the row says
  // it exists) or something the item may replace; a file that appears after this look is never replaced.
  const bool something_there = something_at(*h.folder, file_name);
  // An error ends the item, a contained value is returned as its outcome, and an empty optional
  // lets the download go on.
  auto existing = check_existing_panorama(config, *h.folder, metadata);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) return std::move(**existing);
  const bool replace_existing = config.overwrite || something_there;

  TileAssembly tiles = assemble_panorama(id, zoom, metadata.width, metadata.height, h.per_panorama_tiles, *h.client,
                                         h.limits->tiles(), h.limits->pixels(), config, h.cancel, h.fetch);
  if (std::holds_alternative<TilesCancelled>(tiles)) return cancelled_row(zoom);
  if (auto* error = std::get_if<Error>(&tiles)) return fail(std::move(*error));
  auto canvas = std::get<platform::image::RgbImage>(std::move(tiles));

  auto permit = h.limits->encodes().acquire();
  if (!permit) return fail(Error("image processing semaphore closed"));
  std::expected<EncodedImage, Error> encoded = std::unexpected(Error(""));
  // A std::exception from the encoder becomes this item's failure here, so the release below still
  // runs. The error set above is only a filler that one of the two assignments replaces.
  try {
    encoded = encode_jpeg(canvas, config.resize_width, config.resize_height, config.jpeg_quality,
                          &h.limits->pixels());
  } catch (const std::exception& e) {
    encoded = std::unexpected(Error(fmt::format("image processing task failed: {}", e.what())));
  }
  // The permit goes back before the item is built so that another encode can start, and the canvas
  // is dropped because only the JPEG bytes are needed from here on.
  permit->release();
  canvas = {};
  if (!encoded) return fail(std::move(encoded.error()));

  WriteItem item;
  item.panoid = id;
  // Must stay ahead of the next line, which moves file_name away.
  item.target_path = h.output_dir / file_name;
  item.file_name = std::move(file_name);
  item.jpeg_bytes = std::move(encoded->bytes);
  item.width = encoded->width;
  item.height = encoded->height;
  item.save_depth_maps = config.save_depth_maps;
  item.zoom = zoom;
  item.replace_existing = replace_existing;
  item.metadata = std::move(metadata);
  return item;
}

class StreetViewProvider final : public Provider {
 public:
  std::string_view name() const override { return "google"; }

  std::expected<InputSummary, Error> load_inputs(const JobConfig& config) const override {
    return load_panoid_inputs(config);
  }

  std::expected<void, Error> validate(const JobConfig&, const platform::process::Environment&) const override {
    return {};
  }

  // Sizes chosen per panorama from its metadata cannot be matched by name before the metadata is read.
  bool matches_existing_outputs(const JobConfig& config) const override { return config.source_size_mode != "auto"; }

  ProviderOutcome download_item(const ItemHandles& handles, const DownloadItem& item) const override {
    return streetview_item(handles, item);
  }

  // The metadata request runs ahead: its round trip then overlaps the tiles of the items before it.
  bool has_head_start(const JobConfig&) const override { return true; }
  // The std::any has to hold exactly the MetadataOutcome that item_metadata casts to; with another
  // type the cast finds nothing and the metadata is fetched a second time.
  std::any head_start(const ItemHandles& h, const DownloadItem& item) const override {
    return fetch_panorama_metadata(item.id, *h.client, h.config, h.cancel, h.fetch);
  }
};

}  // namespace

std::unique_ptr<const Provider> streetview_provider() { return std::make_unique<StreetViewProvider>(); }

}  // namespace garvik::core
