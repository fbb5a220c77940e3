/*
 * Turns environment settings into bounded counts and keeps ended jobs' pixel allowances for a
 * while before giving them back. Counts pass through env_usize, which swaps unusable text for a
 * fallback and cuts large values to a maximum. keep_warm queues an allowance under linger_mutex_
 * and wakes a single background thread, which releases each one when it falls due. The remaining
 * functions derive per-job numbers and HTTP client options from the same settings.
 */
#include "core/engine_limits.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "platform/text/utf8.h"

namespace garvik::core {

namespace {

constexpr std::string_view tile_global_variable = "GARVIK_TILE_CONCURRENCY_GLOBAL";
constexpr std::size_t tile_global_default = 64;
constexpr std::size_t tile_global_maximum = 256;

// A count written as plain decimal digits with at most one leading '+', or none.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits too large for 64 bits end here as no value, so env_usize returns its fallback for them,
  // not its maximum: for the global tile limit 300 becomes 256, but 99999999999999999999 becomes
  // 64.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads the variable on each call, while tiles_ keeps the count it was constructed with.
std::size_t global_tile_limit(const process::Environment& environment) {
  return env_usize(tile_global_variable, tile_global_default, tile_global_maximum, environment);
}

}  // namespace

std::size_t env_usize(std::string_view name, std::size_t fallback, std::size_t maximum,
                      const process::Environment& environment) {
  const std::optional<std::string> raw = environment.get(name);
  if (!raw || !platform::text::is_valid_utf8(*raw)) return fallback;
  const std::optional<std::uint64_t> value = parse_count(platform::text::trim(*raw));
  if (!value || *value == 0) return fallback;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*value, maximum));
}

EngineLimits::EngineLimits(const process::Environment& environment, std::chrono::milliseconds pixel_linger)
    : tiles_(global_tile_limit(environment)),
      encodes_(env_usize("GARVIK_IMAGE_PROCESSING_CONCURRENCY",
                         default_image_processing_permits(available_processors()), 16, environment)),
      pixels_(0, std::uint64_t{1} << 30),
      pixel_linger_(pixel_linger) {}

void EngineLimits::keep_warm(platform::image::PixelPool::Allowance allowance) {
  {
    // The lock covers both the append and the thread check, so two jobs ending together cannot
    // start two threads. Taking the time under it also keeps the list ordered by due time.
    std::lock_guard lock(linger_mutex_);
    lingering_.emplace_back(std::chrono::steady_clock::now() + pixel_linger_, std::move(allowance));
    // Started with the first ended job, so an engine that never runs one keeps no thread.
    if (!linger_thread_.joinable()) {
      linger_thread_ = std::jthread([this](std::stop_token stop) { give_back_lingering(stop); });
    }
  }
  linger_changed_.notify_all();
}

void EngineLimits::give_back_lingering(std::stop_token stop) {
  std::unique_lock lock(linger_mutex_);
  while (!stop.stop_requested()) {
    if (lingering_.empty()) {
      // A stop request ends this wait even with the list still empty; the loop condition then ends
      // the thread.
      linger_changed_.wait(lock, stop, [&] { return !lingering_.empty(); });
      continue;
    }
    // Every allowance lingers as long, so the earliest due is the one kept longest.
    const auto due = lingering_.front().first;
    if (std::chrono::steady_clock::now() < due) {
      // The predicate is constantly false, so only the due time or a stop ends this wait. A newly
      // queued allowance need not cut it short, being due no earlier than the front.
      linger_changed_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    // Moved out and popped while still locked, because keep_warm may change the list once the lock
    // is dropped.
    platform::image::PixelPool::Allowance allowance = std::move(lingering_.front().second);
    lingering_.pop_front();
    lock.unlock();
    allowance.release();  // unmaps buffers, which takes a while
    lock.lock();
  }
}

std::size_t EngineLimits::job_pixel_allowance(std::size_t parallel_items) const {
  // With 4 encode permits, 8 items give 8 + 4 = 12 buffers and 2 items give 2 + 2 = 4.
  return parallel_items + std::min(parallel_items, encodes_.permits());
}

std::size_t default_image_processing_permits(std::optional<std::size_t> processors) {
  if (!processors || *processors == 0) return 2;
  return std::clamp<std::size_t>(*processors / 2, 1, 4);
}

std::optional<std::size_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because it can hold fewer processors than the machine has.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned count = std::thread::hardware_concurrency();
  if (count > 0) return count;
  return std::nullopt;
}

std::size_t tile_concurrency_per_panorama(std::size_t items_at_once, const process::Environment& environment) {
  constexpr std::string_view variable = "GARVIK_TILE_CONCURRENCY_PER_PANO";
  // A variable that is set but unusable, such as "abc" or 0, yields 8 here and not the computed
  // share.
  if (auto raw = environment.get(variable); raw && platform::text::is_valid_utf8(*raw)) {
    return env_usize(variable, 8, 32, environment);
  }
  const std::size_t global = global_tile_limit(environment);
  const std::size_t items = std::max<std::size_t>(items_at_once, 1);
  // Rounds the division up: 64 over 3 items is 66 / 3 = 22. One item would get 64 and is cut to
  // 32; 20 items would get 4 and are raised to 8.
  return std::clamp<std::size_t>((global + items - 1) / items, 8, 32);
}

std::size_t write_queue_capacity(const process::Environment& environment) {
  return env_usize("GARVIK_WRITE_QUEUE_CAPACITY", 16, 64, environment);
}

platform::http::ClientOptions download_client_options(std::uint64_t request_timeout_secs, std::size_t parallelism,
                                                      const std::optional<std::string>& proxy_url,
                                                      const process::Environment& environment) {
  platform::http::ClientOptions options;
  options.idle_connections = std::clamp<std::size_t>(std::max(global_tile_limit(environment), parallelism), 4, 256);
  // Bounded far above any sensible setting so the conversion to milliseconds cannot overflow.
  const std::uint64_t seconds = std::clamp<std::uint64_t>(request_timeout_secs, 5, 100'000'000);
  options.total_timeout = std::chrono::seconds(seconds);
  if (proxy_url && !platform::text::is_blank(*proxy_url)) {
    // The text is passed on untrimmed.
    options.proxy = platform::http::Proxy::url(*proxy_url);
  } else {
    options.proxy = platform::http::Proxy::environment();
  }
  return options;
}

std::expected<platform::http::Client, Error> build_http_client(std::uint64_t request_timeout_secs,
                                                               std::size_t parallelism,
                                                               const std::optional<std::string>& proxy_url,
                                                               const process::Environment& environment) {
  return platform::http::Client::build(
      download_client_options(request_timeout_secs, parallelism, proxy_url, environment));
}

}  // namespace garvik::core
