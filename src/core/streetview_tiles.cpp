/*
 * Downloads the tiles of one panorama in parallel and assembles them into a single RGB canvas. The
 * calling thread lists the tile positions, starts workers that share an atomic index into that
 * list, and collects one result per tile from a queue. Workers decode straight into the shared
 * canvas, whose memory starts out uninitialized, so a flag per cell records which cells no longer
 * show old pixels. The first failure or a cancel stops the remaining tiles, and the workers are
 * joined before the canvas and the queue go away.
 */
#include "core/streetview_tiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/http/reason_phrase.h"
#include "platform/image/decode.h"
#include "platform/image/format.h"
#include "platform/sync/thread_cache.h"

namespace garvik::core {

namespace image = platform::image;
namespace sync = platform::sync;

namespace {

constexpr std::string_view tile_path = "/v1/tile";
// A full-size tile is well under a megabyte.
constexpr std::size_t max_tile_bytes = std::size_t{16} << 20;

// Rounds up, so a partly filled last tile counts: a side of exactly two tiles gives 2, one pixel
// more gives 3, and 0 gives 0. Dividing first avoids the overflow that adding to a large side
// could cause.
std::uint32_t cells(std::uint32_t side) { return side / tile_size + (side % tile_size != 0 ? 1 : 0); }

// The tile workers of every panorama in the process. Never destroyed: idle threads wait on it until they time out.
sync::ThreadCache& tile_threads() {
  static auto* threads = new sync::ThreadCache(std::chrono::seconds(5), "tiles");
  return *threads;
}

}  // namespace

std::string tile_url(std::string_view panoid, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                     const platform::process::Environment& environment) {
  if (auto url_template = url_template_setting(environment, "GARVIK_TILE_URL_TEMPLATE")) {
    return render_url_template(*url_template, {{"panoid", std::string(panoid)},
                                               {"zoom", std::to_string(zoom)},
                                               {"x", std::to_string(x)},
                                               {"y", std::to_string(y)}});
  }
  return fmt::format("{}{}?cb_client=maps_sv.tactile&panoid={}&zoom={}&x={}&y={}", default_tile_base, tile_path,
                     panoid, zoom, x, y);
}

// Row by row from the top left: 2 columns and 2 rows give (0,0), (1,0), (0,1), (1,1). A zero side
// gives an empty list.
std::vector<TilePosition> tile_list(std::uint32_t width, std::uint32_t height) {
  std::vector<TilePosition> tiles;
  const std::uint32_t columns = cells(width);
  const std::uint32_t rows = cells(height);
  tiles.reserve(std::size_t{columns} * rows);
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < columns; ++x) tiles.push_back({x, y});
  }
  return tiles;
}

std::expected<std::unique_ptr<PanoramaCanvas>, Error> PanoramaCanvas::create(std::uint32_t width,
                                                                            std::uint32_t height,
                                                                            image::PixelPool& pixels) {
  if (auto checked = image::check_canvas_size(width, height); !checked) {
    return std::unexpected(Error(fmt::format("metadata size rejected: {}", checked.error().message())));
  }
  // The pixels hold whatever was in the memory before, which is why the constructor starts each
  // cell's clean_ entry at 0.
  auto image = pixels.create_uninitialized(width, height);
  if (!image) return std::unexpected(Error(fmt::format("metadata size rejected: {}", image.error().message())));
  return std::unique_ptr<PanoramaCanvas>(new PanoramaCanvas(std::move(*image)));
}

// Members are initialized in the order the class declares them, so image_ has to be declared
// before columns_, and columns_ before clean_.
PanoramaCanvas::PanoramaCanvas(image::RgbImage image)
    : image_(std::move(image)),
      columns_(cells(image_.width())),
      clean_(std::size_t{columns_} * cells(image_.height()), 0) {}

std::expected<void, Error> PanoramaCanvas::place(TilePosition tile, std::span<const std::uint8_t> data) {
  const auto size = image::read_image_size(data);
  if (!size) return std::unexpected(size.error());
  const std::uint32_t left = tile.x * tile_size;
  const std::uint32_t top = tile.y * tile_size;

  if (size->width <= tile_size && size->height <= tile_size) {
    // The shared lock lets several tiles decode at once, because an image no larger than a tile
    // stays within its own cell and clean_ entry. The larger images below can reach neighbouring
    // cells and take the lock exclusively.
    std::shared_lock lock(placement_);
    auto placed = image::decode_into(data, image_, left, top);
    if (!placed) {
      // A later attempt may bring a smaller image; what this one half-wrote must not show around it.
      clear_cell(tile);
      return std::unexpected(placed.error());
    }
    // Whatever else is in the cell came from an earlier tile of this panorama (kept, as on a black canvas) or
    // from the recycled memory (cleared).
    if (!clean_[cell_index(tile)]) clear_cell(tile, *placed);
    return {};
  }

  // An image larger than a tile is decoded into a buffer of its own, before the lock is taken, and
  // then copied with its overhang cut off.
  auto decoded = image::decode(data);
  if (!decoded) return std::unexpected(decoded.error());
  std::unique_lock lock(placement_);
  if (left >= image_.width() || top >= image_.height()) return {};
  // Clips to the canvas: with 300 pixels left to the right edge, a decoded width of 600 copies 300
  // columns. The check above keeps the subtraction from wrapping.
  const std::size_t columns = std::min<std::size_t>(decoded->width(), image_.width() - left);
  const std::uint32_t rows = std::min(decoded->height(), image_.height() - top);
  // Every cell the tile reaches must be black around it first, as it would be on a fresh canvas.
  for (std::uint32_t y = tile.y; y * tile_size < top + rows; ++y) {
    for (std::uint32_t x = tile.x; x * tile_size < left + columns; ++x) {
      if (!clean_[cell_index({x, y})]) clear_cell({x, y});
    }
  }
  for (std::uint32_t row = 0; row < rows; ++row) {
    std::memcpy(image_.row(top + row) + std::size_t{left} * 3, decoded->row(row), columns * 3);
  }
  return {};
}

// Blackens the cell except for the covered area at its top left, then marks it clean. For a cell
// of 100 by 100 with 60 by 40 covered, rows 0 to 39 are zeroed from column 60 and rows 40 to 99
// entirely. place() calls it with placement_ held; take() holds no lock, so no placement may be
// running then.
void PanoramaCanvas::clear_cell(TilePosition tile, image::Size covered) {
  const std::uint32_t left = tile.x * tile_size;
  const std::uint32_t top = tile.y * tile_size;
  if (left >= image_.width() || top >= image_.height()) return;
  const std::uint32_t columns = std::min(tile_size, image_.width() - left);
  const std::uint32_t rows = std::min(tile_size, image_.height() - top);
  const std::uint32_t kept_columns = std::min(covered.width, columns);
  const std::uint32_t kept_rows = std::min(covered.height, rows);
  for (std::uint32_t row = 0; row < rows; ++row) {
    const std::uint32_t from = row < kept_rows ? kept_columns : 0;
    std::memset(image_.row(top + row) + (std::size_t{left} + from) * 3, 0, std::size_t{columns - from} * 3);
  }
  clean_[cell_index(tile)] = 1;
}

image::RgbImage PanoramaCanvas::take() {
  // Cells that no tile cleaned still show old memory and are blackened here. With 3 columns, index
  // 5 is x 2, y 1. An empty canvas skips the loop, so columns_ is never a zero divisor.
  for (std::size_t i = 0; i < clean_.size(); ++i) {
    if (!clean_[i]) {
      clear_cell({static_cast<std::uint32_t>(i % columns_), static_cast<std::uint32_t>(i / columns_)});
    }
  }
  return std::move(image_);
}

std::expected<void, Error> fetch_tile(std::string_view panoid, std::uint8_t zoom, TilePosition tile,
                                      const platform::http::Client& client, sync::Semaphore& tile_limit,
                                      const JobConfig& config, const sync::CancelFlag& cancel,
                                      PanoramaCanvas& canvas, const FetchContext& context) {
  // Held until the function returns, so a tile that is backing off between attempts still counts
  // against the limit.
  auto permit = tile_limit.acquire(cancel);
  if (!permit) {
    return std::unexpected(permit.error() == sync::Semaphore::AcquireError::closed ? Error("tile semaphore closed")
                                                                                  : sync::cancelled_error());
  }
  const std::string url = tile_url(panoid, zoom, tile.x, tile.y, *context.environment);
  const RetryPolicy policy = streetview_retry_policy(config.tile_retries, 400, context);
  const RetryOutcome outcome =
      get_with_retries(client, url, policy, max_tile_bytes, cancel, [&](platform::http::Response& response) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(response.body.data());
        // Decoding is part of the attempt, so a body that cannot be placed makes the tile be
        // fetched again.
        auto placed = canvas.place(tile, {bytes, response.body.size()});
        return placed ? std::optional<std::string>() : std::optional<std::string>(placed.error().message());
      });
  switch (outcome.kind) {
    case RetryOutcome::Kind::accepted:
      return {};
    case RetryOutcome::Kind::cancelled:
      return std::unexpected(sync::cancelled_error());
    case RetryOutcome::Kind::final_status:
      return std::unexpected(Error(fmt::format("tile x={} y={} failed: HTTP {}", tile.x, tile.y,
                                               platform::http::status_text(outcome.status))));
    case RetryOutcome::Kind::exhausted:
      break;
  }
  return std::unexpected(Error(fmt::format("tile x={} y={} failed: {}", tile.x, tile.y, outcome.error)));
}

TileAssembly assemble_panorama(std::string_view panoid, std::uint8_t zoom, std::uint32_t width, std::uint32_t height,
                               std::size_t per_panorama_limit, const platform::http::Client& client,
                               sync::Semaphore& tile_limit, image::PixelPool& pixels, const JobConfig& config,
                               const sync::CancelFlag& cancel, const FetchContext& context) {
  auto created = PanoramaCanvas::create(width, height, pixels);
  if (!created) return std::move(created.error());
  std::unique_ptr<PanoramaCanvas> canvas = std::move(*created);
  const std::vector<TilePosition> tiles = tile_list(width, height);
  if (tiles.empty()) return canvas->take();

  // Setting `stop` abandons the tiles still under way: their requests, permit waits and back-offs all watch it.
  const sync::CancelFlag stop = cancel.linked();
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::expected<void, Error>> results;
  // fetch_add hands each index to one worker; values past the end of the list just end that
  // worker's loop.
  std::atomic<std::size_t> next = 0;

  // Every tile taken from the list yields exactly one result, so the loop below always sees them all.
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < tiles.size();) {
      // After a stop the rest of the list drains without requests, each tile yielding a cancelled
      // result.
      auto result = stop.is_set() ? std::unexpected(sync::cancelled_error())
                                  : fetch_tile(panoid, zoom, tiles[i], client, tile_limit, config, stop, *canvas,
                                               context);
      {
        std::lock_guard lock(mutex);
        results.push_back(std::move(result));
      }
      arrived.notify_one();
    }
  };

  TileAssembly ending = TilesCancelled{};
  {
    // Declared after everything the workers touch, and waited for at the end of this block, before any of it goes
    // away. Every worker starts at once on a thread of its own, kept from earlier panoramas where one is idle.
    const std::size_t count = std::clamp<std::size_t>(per_panorama_limit, 1, tiles.size());
    struct Join {
      std::mutex mutex;
      std::condition_variable done;
      std::size_t running = 0;
      // A worker's last touch of the join is its unlock, which the waiter's relock follows.
      void finish() {
        std::lock_guard lock(mutex);
        --running;
        done.notify_all();
      }
      ~Join() {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return running == 0; });
      }
    } join;
    for (std::size_t i = 0; i < count; ++i) {
      {
        std::lock_guard lock(join.mutex);
        // Counted before the thread starts, so the destructor cannot see zero while a worker has
        // yet to begin.
        ++join.running;
      }
      try {
        tile_threads().run([&] {
          work();
          join.finish();
        });
      } catch (...) {
        // Takes back the count of a worker that never started; otherwise the join would wait
        // forever while the exception unwinds.
        join.finish();
        throw;
      }
    }

    bool finished = false;
    for (std::size_t taken = 0; taken < tiles.size() && !finished; ++taken) {
      std::unique_lock lock(mutex);
      arrived.wait(lock, [&] { return !results.empty(); });
      std::expected<void, Error> result = std::move(results.front());
      results.pop_front();
      lock.unlock();
      // Asked before the result is looked at, so a cancel by the caller is reported as such and
      // not as a tile's error.
      if (cancel.is_set()) {
        finished = true;
        ending = TilesCancelled{};
      } else if (!result) {
        finished = true;
        ending = std::move(result.error());
      }
    }
    // All results are in, and a worker posts a result only after placing its tile, so nothing
    // writes to the canvas any more.
    if (!finished) ending = canvas->take();
    // Has to come before the block ends, where the join waits: after a failure the workers would
    // otherwise first fetch all the remaining tiles.
    stop.set();
  }
  return ending;
}

}  // namespace garvik::core
