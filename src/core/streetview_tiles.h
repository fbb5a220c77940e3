#pragma once
// Tiles of a Street View panorama: 512 x 512 images addressed by panorama id, zoom, column and row, fetched
// concurrently into one canvas of the panorama's full size.
//
// Each tile holds a permit of the process-wide tile limit from before its first attempt until its decode ends,
// back-off waits included, so that limit bounds everything the tile endpoint sees. At most the per-panorama limit
// of one panorama's tiles are under way at once, counting those still waiting for a permit. Tiles decode straight
// into their cell of the canvas as they arrive, in any order. One failed tile fails the panorama: the others are
// abandoned and the canvas dropped.

#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/job_config.h"
#include "core/streetview_request.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/image/canvas.h"
#include "platform/sync/cancel_flag.h"
#include "platform/sync/semaphore.h"

namespace garvik::core {

// Scheme and host of the tile endpoint when GARVIK_TILE_URL_TEMPLATE is not set.
inline constexpr std::string_view default_tile_base = "https://streetviewpixels-pa.googleapis.com";
inline constexpr std::uint32_t tile_size = 512;

// GARVIK_TILE_URL_TEMPLATE with {panoid}, {zoom}, {x} and {y} filled in, or the built-in URL. Nothing is escaped.
std::string tile_url(std::string_view panoid, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                     const platform::process::Environment& environment = platform::process::process_environment());

struct TilePosition {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const TilePosition&) const = default;
};

// The tiles covering a canvas, row by row, left to right.
std::vector<TilePosition> tile_list(std::uint32_t width, std::uint32_t height);

// The canvas one panorama's tiles are decoded into. Tiles no larger than a cell decode concurrently, each into its
// own cell; a larger tile (sizes are not checked) spills into its neighbours' cells and is placed alone.
//
// The pixel memory is recycled through the engine's pixel pool and may hold an earlier panorama, so the canvas clears each
// cell's leftovers itself: a cell is cleared before a large tile spills into it, and a small tile clears the part
// of its cell it did not cover. The result is the same as decoding onto a black canvas, without writing every
// pixel twice.
class PanoramaCanvas {
 public:
  // A canvas that reads as black wherever no tile lands. A side above 65535 or a canvas beyond the memory budget
  // is refused before anything is allocated, with "metadata size rejected: {}": the size came from the metadata.
  static std::expected<std::unique_ptr<PanoramaCanvas>, Error> create(std::uint32_t width, std::uint32_t height,
                                                                      platform::image::PixelPool& pixels);

  // Decodes one tile's bytes (JPEG or PNG, any colour type) with its top-left pixel at the tile's cell; pixels
  // outside the canvas are dropped. On a decode error the cell is left black again and the codec's text returned.
  std::expected<void, Error> place(TilePosition tile, std::span<const std::uint8_t> data);

  // The filled image, black where no tile landed; the canvas is empty afterwards.
  platform::image::RgbImage take();

 private:
  explicit PanoramaCanvas(platform::image::RgbImage image);
  std::size_t cell_index(TilePosition tile) const { return std::size_t{tile.y} * columns_ + tile.x; }
  // Zeroes the part of the cell outside the top-left `covered` pixels (clipped to the cell).
  void clear_cell(TilePosition tile, platform::image::Size covered = {});

  platform::image::RgbImage image_;
  std::uint32_t columns_ = 0;
  // Per cell: 1 once no leftover of an earlier image remains in it. A small tile's thread alone touches its own
  // cell's entry; a large tile touches others' only under the exclusive lock.
  std::vector<std::uint8_t> clean_;
  std::shared_mutex placement_;
};

// One tile into the canvas under the retry policy (tileRetries attempts, back-off base 400 ms). Errors:
// "tile semaphore closed", "cancelled", "tile x={} y={} failed: HTTP {}" for a final status, or
// "tile x={} y={} failed: {}" with the last attempt's error (transport, retried status or undecodable body).
std::expected<void, Error> fetch_tile(std::string_view panoid, std::uint8_t zoom, TilePosition tile,
                                      const platform::http::Client& client, platform::sync::Semaphore& tile_limit,
                                      const JobConfig& config, const platform::sync::CancelFlag& cancel,
                                      PanoramaCanvas& canvas, const FetchContext& context = {});

struct TilesCancelled {};
using TileAssembly = std::variant<platform::image::RgbImage, TilesCancelled, Error>;

// Fetches every tile of a width x height panorama into one canvas. The job's cancel flag is checked after each
// tile's result: a set flag ends the assembly as cancelled even when that result was a success.
TileAssembly assemble_panorama(std::string_view panoid, std::uint8_t zoom, std::uint32_t width, std::uint32_t height,
                               std::size_t per_panorama_limit, const platform::http::Client& client,
                               platform::sync::Semaphore& tile_limit, platform::image::PixelPool& pixels,
                               const JobConfig& config, const platform::sync::CancelFlag& cancel,
                               const FetchContext& context = {});

}  // namespace garvik::core
