/*
 * Checks how concurrency, queue, HTTP client and pixel buffer limits are worked out from
 * environment variables, job values and the processor count. Settings are passed in through a
 * FixedEnvironment, so the outcome does not depend on the variables of the process running the
 * tests. The early tests call the sizing functions directly with edge values. The last two build
 * an EngineLimits and check what it holds on to: the permit counts it took when constructed, and
 * the pixel buffers that outlive a job.
 */
#include "core/engine_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace garvik::core {
namespace {

using platform::process::FixedEnvironment;

// Only the one variable is set, so any other setting a function reads takes its default: the
// per-panorama cases without a global value spread 64.
FixedEnvironment with(std::string name, std::string value) {
  FixedEnvironment environment;
  environment.set(std::move(name), std::move(value));
  return environment;
}

// Text that overflows falls back to 64, while the largest 64-bit count still parses and is cut to
// 256. Surrounding white space is dropped, U+3000 included, and a single plus sign is accepted.
// The "\xff" "5" literal is split because a hex escape would otherwise take the 5 as another
// digit.
TEST(EnvUsize, FallsBackOnAnythingButAPlainPositiveCountAndCutsAtTheMaximum) {
  struct Case {
    std::optional<std::string> value;
    std::size_t expected;
  } cases[] = {
      {std::nullopt, 64}, {"300", 256}, {" 12 ", 12}, {"+12", 12}, {"-3", 64}, {"0", 64}, {"abc", 64},
      {"99999999999999999999", 64}, {"18446744073709551615", 256}, {"", 64}, {"  ", 64}, {"+", 64},
      {"++1", 64}, {"1 2", 64}, {"1_000", 64}, {"0x10", 64}, {"\t7\n", 7}, {"\u30007\u3000", 7}, {"256", 256},
      {"1", 1}, {"\xff" "5", 64},
  };
  for (const auto& c : cases) {
    FixedEnvironment environment;
    // The nullopt case leaves the variable unset, which is a different input from the empty
    // string.
    if (c.value) environment.set("GARVIK_TILE_CONCURRENCY_GLOBAL", *c.value);
    EXPECT_EQ(env_usize("GARVIK_TILE_CONCURRENCY_GLOBAL", 64, 256, environment), c.expected)
        << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

TEST(ImageProcessingPermits, DefaultIsHalfTheProcessorsWithinOneToFour) {
  const std::pair<std::optional<std::size_t>, std::size_t> cases[] = {
      {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {64, 4}, {std::nullopt, 2}};
  for (const auto& [processors, expected] : cases) {
    EXPECT_EQ(default_image_processing_permits(processors), expected) << processors.value_or(0);
  }
  EXPECT_TRUE(available_processors().has_value());
}

TEST(TileConcurrencyPerPanorama, AnExplicitSettingWinsElseTheGlobalLimitIsSpread) {
  // A variable that is set but unusable gives the fixed 8; only an unset one leads to the spread
  // of the global limit.
  EXPECT_EQ(tile_concurrency_per_panorama(1, with("GARVIK_TILE_CONCURRENCY_PER_PANO", "")), 8u)
      << "set but empty gives 8, not the computed 32";
  EXPECT_EQ(tile_concurrency_per_panorama(1, with("GARVIK_TILE_CONCURRENCY_PER_PANO", "2")), 2u);
  EXPECT_EQ(tile_concurrency_per_panorama(1, with("GARVIK_TILE_CONCURRENCY_PER_PANO", "0")), 8u);
  EXPECT_EQ(tile_concurrency_per_panorama(1, with("GARVIK_TILE_CONCURRENCY_PER_PANO", "99")), 32u);
  EXPECT_EQ(tile_concurrency_per_panorama(1, with("GARVIK_TILE_CONCURRENCY_PER_PANO", "\xff")), 32u)
      << "a value that is not text counts as unset";

  const FixedEnvironment unset;
  EXPECT_EQ(tile_concurrency_per_panorama(0, unset), 32u);
  EXPECT_EQ(tile_concurrency_per_panorama(1, unset), 32u);
  // The share is rounded up and kept within 8 to 32: 64 / 3 gives 22, 64 / 12 gives 6 and is
  // raised to 8, and 64 / 1 is cut to 32.
  EXPECT_EQ(tile_concurrency_per_panorama(3, unset), 22u);
  EXPECT_EQ(tile_concurrency_per_panorama(12, unset), 8u);
  EXPECT_EQ(tile_concurrency_per_panorama(2, with("GARVIK_TILE_CONCURRENCY_GLOBAL", "40")), 20u);
}

TEST(WriteQueueCapacity, DefaultsTo16AndStopsAt64) {
  EXPECT_EQ(write_queue_capacity(FixedEnvironment()), 16u);
  EXPECT_EQ(write_queue_capacity(with("GARVIK_WRITE_QUEUE_CAPACITY", "100")), 64u);
  EXPECT_EQ(write_queue_capacity(with("GARVIK_WRITE_QUEUE_CAPACITY", "0")), 16u);
  EXPECT_EQ(write_queue_capacity(with("GARVIK_WRITE_QUEUE_CAPACITY", "3")), 3u);
}

TEST(DownloadClientOptions, TimeoutPoolAndProxyFollowTheJob) {
  const FixedEnvironment unset;
  using std::chrono::seconds;
  EXPECT_EQ(download_client_options(0, 1, std::nullopt, unset).total_timeout, seconds(5));
  EXPECT_EQ(download_client_options(3, 1, std::nullopt, unset).total_timeout, seconds(5));
  EXPECT_EQ(download_client_options(30, 1, std::nullopt, unset).total_timeout, seconds(30));
  // A 64-bit unsigned count does not fit a signed duration, so a plain conversion could turn
  // negative; the timeout must stay positive.
  EXPECT_EQ(download_client_options(UINT64_MAX, 1, std::nullopt, unset).total_timeout->count() > 0, true);

  // A global limit of 1 still leaves 4 idle connections here, and the next case stops at 256
  // rather than 300.
  EXPECT_EQ(download_client_options(20, 2, std::nullopt, with("GARVIK_TILE_CONCURRENCY_GLOBAL", "1")).idle_connections, 4u);
  EXPECT_EQ(download_client_options(20, 300, std::nullopt, unset).idle_connections, 256u);
  EXPECT_EQ(download_client_options(20, 16, std::nullopt, unset).idle_connections, 64u);

  using platform::http::Proxy;
  EXPECT_EQ(download_client_options(20, 1, std::string(" \t"), unset).proxy, Proxy::environment());
  EXPECT_EQ(download_client_options(20, 1, std::string(""), unset).proxy, Proxy::environment());
  EXPECT_EQ(download_client_options(20, 1, std::string(" 127.0.0.1:7890"), unset).proxy, Proxy::url(" 127.0.0.1:7890"))
      << "the text is handed over untrimmed";
}

TEST(BuildHttpClient, AnUnusableProxyFailsTheBuild) {
  auto client = build_http_client(20, 4, std::string("ftp://127.0.0.1:21"), FixedEnvironment());
  // Stops the test if the build succeeded, since the next line reads the error.
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "invalid proxy URL ftp://127.0.0.1:21: unsupported scheme ftp");
  EXPECT_TRUE(build_http_client(20, 4, std::string("127.0.0.1:7890"), FixedEnvironment()));
}

TEST(EngineLimits, TileAndEncodeLimitsComeFromTheEnvironmentOnce) {
  struct Case {
    const char* tiles;
    std::size_t tile_permits;
    const char* encodes;
    std::size_t encode_permits;
  };
  // Computed at run time because the default varies with the machine's processors.
  const std::size_t default_encodes = default_image_processing_permits(available_processors());
  for (const Case& c : {Case{nullptr, 64, "40", 16}, Case{"300", 256, nullptr, default_encodes},
                        Case{" 12 ", 12, "3", 3}}) {
    FixedEnvironment environment;
    if (c.tiles) environment.set("GARVIK_TILE_CONCURRENCY_GLOBAL", c.tiles);
    if (c.encodes) environment.set("GARVIK_IMAGE_PROCESSING_CONCURRENCY", c.encodes);
    EngineLimits limits(environment);
    // Changed after construction: the permits checked below must still be those of the first
    // values.
    environment.set("GARVIK_TILE_CONCURRENCY_GLOBAL", "5");
    environment.set("GARVIK_IMAGE_PROCESSING_CONCURRENCY", "1");
    EXPECT_EQ(limits.tiles().permits(), c.tile_permits) << (c.tiles ? c.tiles : "unset");
    EXPECT_EQ(limits.encodes().permits(), c.encode_permits) << (c.encodes ? c.encodes : "unset");
    // A job keeps a canvas per item and a resized image per item encoding.
    EXPECT_EQ(limits.job_pixel_allowance(2), 2 + std::min<std::size_t>(2, c.encode_permits));
  }
}

// An ended job's buffers stay for the next job, then go back to the system, and an engine can go away while some
// still linger.
TEST(EngineLimits, AnEndedJobsPixelBuffersWaitForTheNextJobThenGoBack) {
  using namespace std::chrono_literals;
  auto idle_after_a_job = [](EngineLimits& limits) {
    auto allowance = limits.pixels().allow_idle(2);
    {
      // Both buffers are released at the end of this block, before keep_warm takes the allowance,
      // so they are already idle when the linger time starts to matter.
      auto a = limits.pixels().create_uninitialized(64, 32);
      auto b = limits.pixels().create_uninitialized(64, 32);
      EXPECT_TRUE(a && b);
    }
    limits.keep_warm(std::move(allowance));
  };

  EngineLimits briefly(FixedEnvironment{}, 50ms);
  idle_after_a_job(briefly);
  // Polling up to a generous deadline tolerates a slow machine; if the buffers never go back, the
  // check after the loop fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (briefly.pixels().idle_buffers() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(briefly.pixels().idle_buffers(), 0u);

  // An hour cannot run out during the test, so of the two idle buffers one is reused and one
  // remains, and the engine is destroyed with that one still waiting.
  EngineLimits long_kept(FixedEnvironment{}, 1h);
  idle_after_a_job(long_kept);
  auto next_job = long_kept.pixels().allow_idle(2);
  auto reused = long_kept.pixels().create_uninitialized(64, 32);
  ASSERT_TRUE(reused);
  EXPECT_EQ(long_kept.pixels().idle_buffers(), 1u) << "the next job takes a kept buffer instead of mapping one";
}

}  // namespace
}  // namespace garvik::core
