#pragma once
// The numbers that bound a download job's work, read from the environment, and the HTTP client a job builds.
//
// The tile-request and image-processing limits and the pixel pool belong to the engine (EngineLimits): made with
// it, shared by every job it runs, never closed, and deaf to later changes of their variables. The per-panorama
// tile limit, the write-queue capacity and the client are made anew for every job. Settings never fail: an
// unusable value falls back to its default and a value above its maximum is cut to it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/image/canvas.h"
#include "platform/process/environment.h"
#include "platform/sync/semaphore.h"

namespace garvik::core {

namespace process = platform::process;

// A count from 1 to `maximum` read from the variable, or `fallback` when it is unset, not valid UTF-8, blank after
// trimming, not a plain decimal (one leading '+' allowed), beyond 64 bits, or 0.
std::size_t env_usize(std::string_view name, std::size_t fallback, std::size_t maximum,
                      const process::Environment& environment = process::process_environment());

// The limits all jobs of one engine share. Thread-safe; every image made from `pixels` must be dropped before the
// limits are.
class EngineLimits {
 public:
  // How long the idle pixel buffers of an ended job stay mapped for the next one.
  static constexpr std::chrono::milliseconds default_pixel_linger{5000};

  explicit EngineLimits(const process::Environment& environment = process::process_environment(),
                        std::chrono::milliseconds pixel_linger = default_pixel_linger);
  EngineLimits(const EngineLimits&) = delete;
  EngineLimits& operator=(const EngineLimits&) = delete;

  // GARVIK_TILE_CONCURRENCY_GLOBAL (default 64, at most 256): tile requests in flight.
  platform::sync::Semaphore& tiles() { return tiles_; }
  // GARVIK_IMAGE_PROCESSING_CONCURRENCY (default from the processor count, at most 16): encodings at once.
  platform::sync::Semaphore& encodes() { return encodes_; }
  // Pixel memory of panorama canvases and their resized images, recycled between the items of all jobs. Buffers
  // wait idle only within the allowances of the jobs running (job_pixel_allowance) or just ended (keep_warm) and
  // at most 1 GiB of them, so an engine without jobs soon keeps none.
  platform::image::PixelPool& pixels() { return pixels_; }

  // The idle buffers a job may keep in pixels(): as many as its items can hold at once, a canvas each and a
  // resized image each of those encoding.
  std::size_t job_pixel_allowance(std::size_t parallel_items) const;

  // Takes over an ended job's allowance and gives it back after the pixel linger. A job that starts meanwhile
  // finds its first canvases mapped and faulted in already, which for a fresh buffer costs more than decoding
  // into it; an engine left without jobs still hands its idle buffers back to the system soon.
  void keep_warm(platform::image::PixelPool::Allowance allowance);

 private:
  void give_back_lingering(std::stop_token stop);

  platform::sync::Semaphore tiles_;
  platform::sync::Semaphore encodes_;
  platform::image::PixelPool pixels_;
  const std::chrono::milliseconds pixel_linger_;
  std::mutex linger_mutex_;
  std::condition_variable_any linger_changed_;
  // Ended jobs' allowances, the earliest due first; each given back to pixels_ before it goes away.
  std::list<std::pair<std::chrono::steady_clock::time_point, platform::image::PixelPool::Allowance>> lingering_;
  std::jthread linger_thread_;  // last: stopped and joined before anything it touches goes away
};

// Half the processors, kept within 1..4; 2 when the count is unknown.
std::size_t default_image_processing_permits(std::optional<std::size_t> processors);
// The processors this process may run on, or none when that cannot be learned.
std::optional<std::size_t> available_processors();

// Tile requests of one panorama in flight, given how many items the job runs at once: GARVIK_TILE_CONCURRENCY_PER_PANO
// when it is set (default 8, at most 32), else the global limit spread over the items, kept within 8..32.
std::size_t tile_concurrency_per_panorama(std::size_t items_at_once,
                                          const process::Environment& environment = process::process_environment());

// GARVIK_WRITE_QUEUE_CAPACITY (default 16, at most 64): encoded panoramas waiting for a job's writer.
std::size_t write_queue_capacity(const process::Environment& environment = process::process_environment());

// The client settings of a job: a total time-out of at least 5 s, an idle pool sized for the global tile limit and
// the job's parallelism (4..256), and the proxy text when it is not blank (the environment's proxies otherwise).
platform::http::ClientOptions download_client_options(std::uint64_t request_timeout_secs, std::size_t parallelism,
                                                      const std::optional<std::string>& proxy_url,
                                                      const process::Environment& environment =
                                                          process::process_environment());

// The job's HTTP client; fails with the client's text for an unusable proxy.
std::expected<platform::http::Client, Error> build_http_client(
    std::uint64_t request_timeout_secs, std::size_t parallelism, const std::optional<std::string>& proxy_url,
    const process::Environment& environment = process::process_environment());

}  // namespace garvik::core
