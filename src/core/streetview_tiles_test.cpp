/*
 * Checks tile addressing and panorama assembly against a fake tile server, judging the outcome by
 * sampled pixels, request counts, error texts and returned permits. The base fixture starts the
 * server and passes its environment to the assembly through the context, along with a manual clock
 * whose recorded sleeps show the back-off. Tests script faults or add panoramas first, then run
 * the assembly, which yields an image, a cancellation or an error. A derived fixture points the
 * context at a slower server, so that overlapping requests show whether the two concurrency limits
 * hold.
 */
#include "core/streetview_tiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/engine_limits.h"
#include "core/manifest_rows.h"
#include "tests/support/fake_streetview.h"

namespace garvik::core {
namespace {

using namespace std::chrono_literals;
using garvik::testing::FakePanorama;
using garvik::testing::FakeStreetView;
using garvik::testing::Fault;
using platform::image::RgbImage;
using Steady = std::chrono::steady_clock;

TEST(TileUrl, UsesTheTemplateOnlyWhenItIsNotBlank) {
  using platform::process::FixedEnvironment;
  EXPECT_EQ(tile_url("AbCdEfGhIjKl", 3, 7, 2, FixedEnvironment()),
            "https://streetviewpixels-pa.googleapis.com/v1/tile?cb_client=maps_sv.tactile&panoid=AbCdEfGhIjKl&zoom=3&x=7&y=2");
  // {x} stands twice in this template and both places must be filled, so replacing just the first
  // match would fail here.
  EXPECT_EQ(tile_url("P", 3, 7, 2, FixedEnvironment({{"GARVIK_TILE_URL_TEMPLATE", "http://h/{zoom}/{x}/{y}/{panoid}/{x}"}})),
            "http://h/3/7/2/P/7");
  // A single space counts as no template; used literally, it would yield a URL of one blank.
  EXPECT_EQ(tile_url("P", 0, 0, 0, FixedEnvironment({{"GARVIK_TILE_URL_TEMPLATE", " "}})).substr(0, 8), "https://");
}

TEST(TileList, CoversTheCanvasRowByRow) {
  // Both sides round up to whole tiles: 1000 / 512 gives 2 columns and 500 / 512 gives 1 row.
  EXPECT_EQ(tile_list(1000, 500), (std::vector<TilePosition>{{0, 0}, {1, 0}}));
  // Exact multiples of 512 must not add an empty column or row.
  EXPECT_EQ(tile_list(1024, 512), (std::vector<TilePosition>{{0, 0}, {1, 0}}));
  // One pixel past a multiple needs another tile: 1025 gives 3 columns and 513 gives 2 rows, so 6
  // tiles.
  EXPECT_EQ(tile_list(1025, 513), (std::vector<TilePosition>{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
  EXPECT_TRUE(tile_list(0, 512).empty());
  EXPECT_TRUE(tile_list(512, 0).empty());
  // 65535 is the longest side a canvas accepts; it is one short of 128 * 512, so each side still
  // rounds up to 128.
  EXPECT_EQ(tile_list(65535, 65535).size(), 128u * 128u);
}

// Reads three bytes per pixel straight from the row without a range check, so callers must keep x
// and y inside the image.
std::array<std::uint8_t, 3> pixel(const RgbImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.row(y) + std::size_t{x} * 3;
  return {p[0], p[1], p[2]};
}

// The fake's flat tile colours survive JPEG within a few levels.
void expect_colour(const RgbImage& image, std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 3> colour) {
  const auto got = pixel(image, x, y);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(got[c], colour[c], 4) << "pixel (" << x << ", " << y << ") channel " << c;
  }
}

class TileAssemblyTest : public ::testing::Test {
 protected:
  // The server must be running before its environment can be read, so fake has to stay declared
  // ahead of environment. The context keeps plain pointers to members, which live as long as the
  // fixture.
  TileAssemblyTest() : fake(FakeStreetView::start()), environment(fake->environment()) {
    context.environment = &environment;
    context.clock = &clock;
    // Two attempts in total, so a tile that keeps failing ends after its second request.
    config.tile_retries = 2;
  }

  // The default flag is a temporary that nobody sets. It lives until the calling expression ends,
  // which is long enough because the assembly has finished by the time it returns.
  TileAssembly assemble(const std::string& panoid, std::uint8_t zoom, std::uint32_t width, std::uint32_t height,
                        std::size_t per_panorama = 8, const platform::sync::CancelFlag& cancel = {}) {
    return assemble_panorama(panoid, zoom, width, height, per_panorama, client, tile_limit, pixels, config, cancel,
                             context);
  }

  // A 1024 x 512 panorama at zoom 1 whose tiles are 256 pixels square: each fills a quarter of its 512 cell.
  TileAssembly assemble_small_tiles() {
    FakePanorama small;
    small.panoid = "SmallTilesAbc";
    small.tile_side = 256;
    fake->add(small);
    return assemble("SmallTilesAbc", 1, 1024, 512);
  }

  // Returns a reference into the result, or a static placeholder for an image or a cancellation,
  // so a failure message can be streamed whatever came back. With a temporary result the reference
  // is good only within the same expression.
  static const Error& error_of(const TileAssembly& result) {
    static const Error none("(no error)");
    const Error* error = std::get_if<Error>(&result);
    return error ? *error : none;
  }

  std::unique_ptr<FakeStreetView> fake;
  platform::process::FixedEnvironment environment;
  platform::sync::ManualClock clock;
  FetchContext context;
  // Built from environment, so it must stay declared after it. A client that cannot be built makes
  // value() throw, and the test fails before its body runs.
  platform::http::Client client = build_http_client(20, 4, std::nullopt, environment).value();
  platform::sync::Semaphore tile_limit{8};
  platform::image::PixelPool pixels{0, std::uint64_t{1} << 30};
  JobConfig config;
};

// The second tile starts at column 512 and keeps 488 of its columns; both tiles lose their last 12
// rows. The samples sit on either side of the seam, at 511 and 512, and in the far corner.
TEST_F(TileAssemblyTest, TwoTilesFillA1000By500CanvasAndTheSecondIsClipped) {
  const auto result = assemble("AbCdEfGhIjKl", 1, 1000, 500);
  const auto* canvas = std::get_if<RgbImage>(&result);
  ASSERT_NE(canvas, nullptr) << error_of(result).message();
  EXPECT_EQ(canvas->width(), 1000u);
  EXPECT_EQ(canvas->height(), 500u);
  expect_colour(*canvas, 0, 0, FakeStreetView::tile_colour(1, 0, 0));
  expect_colour(*canvas, 511, 499, FakeStreetView::tile_colour(1, 0, 0));
  expect_colour(*canvas, 512, 0, FakeStreetView::tile_colour(1, 1, 0));
  expect_colour(*canvas, 999, 499, FakeStreetView::tile_colour(1, 1, 0));
  EXPECT_EQ(fake->requests(), 2u);
  EXPECT_EQ(tile_limit.available(), 8u) << "every permit came back";
}

TEST_F(TileAssemblyTest, SmallTilesFillPartOfTheirCellAndLargeOnesAreClipped) {
  const auto quarter = assemble_small_tiles();
  const auto* canvas = std::get_if<RgbImage>(&quarter);
  ASSERT_NE(canvas, nullptr) << error_of(quarter).message();
  expect_colour(*canvas, 100, 100, FakeStreetView::tile_colour(1, 0, 0));
  // Column 300 is inside the first cell but past the tile's 256 columns, so it must read as black.
  EXPECT_EQ(pixel(*canvas, 300, 100), (std::array<std::uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(pixel(*canvas, 100, 300), (std::array<std::uint8_t, 3>{0, 0, 0}));
  // The second cell starts at 512: offset 255 is the last column its tile covers, and offset 256
  // is the first black one.
  expect_colour(*canvas, 512 + 255, 255, FakeStreetView::tile_colour(1, 1, 0));
  EXPECT_EQ(pixel(*canvas, 512 + 256, 0), (std::array<std::uint8_t, 3>{0, 0, 0}));

  FakePanorama large;
  large.panoid = "LargeTileAbcd";
  large.tile_side = 700;
  large.levels = {{600, 256}};
  fake->add(large);
  // One tile at a time, so (1,0) lands after (0,0) has spilled into its cell.
  const auto clipped = assemble("LargeTileAbcd", 0, 600, 256, 1);
  canvas = std::get_if<RgbImage>(&clipped);
  ASSERT_NE(canvas, nullptr) << error_of(clipped).message();
  // The first tile, 700 wide, covered all 600 columns. The second then overwrote columns 512 to
  // 599, so 599 shows the second tile and 511 still shows the first.
  expect_colour(*canvas, 599, 255, FakeStreetView::tile_colour(0, 1, 0));
  expect_colour(*canvas, 511, 255, FakeStreetView::tile_colour(0, 0, 0));
}

TEST_F(TileAssemblyTest, ARecycledCanvasShowsNothingOfTheLastPanorama) {
  // As a job would, so that the first canvas waits in the pool.
  const auto allowance = pixels.allow_idle(1);
  {
    // Full tiles first; their canvas memory goes back to the pool and becomes the next canvas of that size.
    const auto full = assemble("AbCdEfGhIjKl", 1, 1024, 512);
    ASSERT_NE(std::get_if<RgbImage>(&full), nullptr) << error_of(full).message();
  }
  const auto quarter = assemble_small_tiles();
  const auto* canvas = std::get_if<RgbImage>(&quarter);
  ASSERT_NE(canvas, nullptr) << error_of(quarter).message();
  // The last pixel the small tile covers; clearing the rest of the cell must not eat into it.
  expect_colour(*canvas, 255, 255, FakeStreetView::tile_colour(1, 0, 0));
  // Just right of the tile, the cell's far corner, just below the tile, then two places in the
  // second cell. Colour at one of them would be left over from the full tiles.
  for (auto [x, y] : {std::pair{256u, 0u}, {511u, 511u}, {0u, 256u}, {512u + 256u, 0u}, {1023u, 511u}}) {
    EXPECT_EQ(pixel(*canvas, x, y), (std::array<std::uint8_t, 3>{0, 0, 0})) << x << "," << y;
  }
}

TEST_F(TileAssemblyTest, AFinalStatusFailsThePanoramaAfterOneAttempt) {
  fake->script_tile("AbCdEfGhIjKl", 1, 1, 0, {Fault::http(404)}, true);
  const auto result = assemble("AbCdEfGhIjKl", 1, 1000, 500);
  EXPECT_EQ(error_of(result).message(), "tile x=1 y=0 failed: HTTP 404 Not Found");
  // Two attempts were allowed, so a single request shows that a 404 is not retried.
  EXPECT_EQ(fake->tile_requests("AbCdEfGhIjKl", 1, 1, 0), 1u);
  // The category is worked out from the message text, so rewording the tile error can change how
  // the failure is classified.
  EXPECT_EQ(classify_failure_category("failed", error_of(result).message()), "tile_error");
}

TEST_F(TileAssemblyTest, UndecodableBodiesAreRetriedWithBackOffThenNamed) {
  // The status is 200, so the failure comes from decoding the body, and that must count as a
  // failed attempt like a transport error.
  fake->script_tile("AbCdEfGhIjKl", 0, 0, 0, {Fault::answer(200, "<html>not an image</html>")}, true);
  const auto result = assemble("AbCdEfGhIjKl", 0, 512, 256);
  EXPECT_EQ(error_of(result).message(), "tile x=0 y=0 failed: unsupported image format");
  EXPECT_EQ(fake->tile_requests("AbCdEfGhIjKl", 0, 0, 0), 2u);
  const auto waits = clock.sleeps();
  // Two attempts leave two waits: the last failure is followed by a wait as well. The base doubles
  // from 400 to 800 ms, and the bounds allow up to 200 ms on top.
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_GE(waits[0], 400ms);
  EXPECT_LE(waits[0], 600ms);
  EXPECT_GE(waits[1], 800ms);
  EXPECT_LE(waits[1], 1000ms);
}

TEST_F(TileAssemblyTest, RetriesRecoverFromTransientFailures) {
  config.tile_retries = 4;
  // Three different faults, a retried status, a broken transfer and an undecodable body, use up
  // three of the four attempts; the fourth request gets the real tile.
  fake->script_tile("AbCdEfGhIjKl", 0, 0, 0, {Fault::http(503), Fault::cut(), Fault::answer(200, "junk")});
  const auto result = assemble("AbCdEfGhIjKl", 0, 512, 256);
  const auto* canvas = std::get_if<RgbImage>(&result);
  ASSERT_NE(canvas, nullptr) << error_of(result).message();
  expect_colour(*canvas, 10, 10, FakeStreetView::tile_colour(0, 0, 0));
  EXPECT_EQ(fake->tile_requests("AbCdEfGhIjKl", 0, 0, 0), 4u);
}

TEST_F(TileAssemblyTest, ZeroRetriesMakeOneAttemptAndStillWaitOnce) {
  config.tile_retries = 0;
  fake->script_tile("AbCdEfGhIjKl", 0, 0, 0, {Fault::http(500)});
  EXPECT_EQ(error_of(assemble("AbCdEfGhIjKl", 0, 512, 256)).message(),
            "tile x=0 y=0 failed: HTTP 500 Internal Server Error");
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_GE(clock.sleeps()[0], 400ms);
  EXPECT_LE(clock.sleeps()[0], 600ms);
}

TEST_F(TileAssemblyTest, OversizedCanvasesFailAsMetadataBeforeAnyRequest) {
  // The first two pairs each have a side above 65535. The third keeps both sides below it but
  // needs 10.8 billion bytes at three per pixel, so the memory budget must refuse it.
  for (auto [width, height] : {std::pair<std::uint32_t, std::uint32_t>{70000, 256}, {256, 65536}, {60000, 60000}}) {
    const std::string message = error_of(assemble("AbCdEfGhIjKl", 5, width, height)).message();
    EXPECT_TRUE(message.starts_with("metadata size rejected: ")) << message;
    EXPECT_EQ(classify_failure_stage("failed", message), "metadata") << message;
  }
  EXPECT_EQ(fake->requests(), 0u);

  // A zero side gives no tiles, so the assembly succeeds with an empty image instead of reporting
  // an error.
  const auto empty = assemble("AbCdEfGhIjKl", 0, 0, 512);
  ASSERT_TRUE(std::holds_alternative<RgbImage>(empty));
  EXPECT_TRUE(std::get<RgbImage>(empty).empty());
  EXPECT_EQ(fake->requests(), 0u);
}

TEST_F(TileAssemblyTest, AClosedTileLimitFailsThePanorama) {
  tile_limit.close();
  EXPECT_EQ(error_of(assemble("AbCdEfGhIjKl", 0, 512, 256)).message(), "tile semaphore closed");
  // A permit is taken before the first attempt, so a closed limit stops the tile before a request
  // goes out.
  EXPECT_EQ(fake->requests(), 0u);
}

// Ending takes a few thread hand-overs (the stalled tile's thread, the assembly, the join of every tile thread),
// so the bound is loose; it still proves nothing waits out the 20 s stall.
TEST_F(TileAssemblyTest, CancelDuringAStalledTileEndsTheAssemblyPromptly) {
  // 2048 x 1024 is 4 columns by 2 rows, so this is the last of the eight tiles.
  fake->script_tile("AbCdEfGhIjKl", 2, 3, 1, {Fault::stall_for(20s)});
  platform::sync::CancelFlag cancel;
  Steady::time_point set_at;
  std::thread canceller([&] {
    while (fake->tile_requests("AbCdEfGhIjKl", 2, 3, 1) == 0) std::this_thread::sleep_for(1ms);
    // The request has reached the server by now; the pause lets the client settle into waiting for
    // the answer before the flag is set.
    std::this_thread::sleep_for(30ms);
    // Written before the flag is set and read only after the join, so the two threads never touch
    // it at once.
    set_at = Steady::now();
    cancel.set();
  });
  const auto result = assemble("AbCdEfGhIjKl", 2, 2048, 1024, 8, cancel);
  // Taken before the join, so the canceller's own ending is not counted in the measured time.
  const auto returned = Steady::now();
  canceller.join();
  EXPECT_TRUE(std::holds_alternative<TilesCancelled>(result)) << error_of(result).message();
  EXPECT_LT(returned - set_at, 2s);
  // The stalled tile must hand its permit back too, or later panoramas would run with fewer.
  EXPECT_EQ(tile_limit.available(), 8u);
}

TEST_F(TileAssemblyTest, AFlagSetBeforeTheFirstResultDiscardsASuccess) {
  platform::sync::CancelFlag cancel;
  cancel.set();
  // The outcome does not depend on whether the tile itself succeeded, since the flag is checked
  // after its result either way.
  EXPECT_TRUE(std::holds_alternative<TilesCancelled>(assemble("AbCdEfGhIjKl", 0, 512, 256, 8, cancel)));
}

class TileLimits : public TileAssemblyTest {
 protected:
  TileLimits() {
    slow = FakeStreetView::start({.port = 0, .latency = 40ms});
    slow_environment = slow->environment();
    // Only the context changes: tile requests go to the slow server, while the client stays the
    // one built from the base environment.
    context.environment = &slow_environment;
  }
  std::unique_ptr<FakeStreetView> slow;
  platform::process::FixedEnvironment slow_environment;
};

TEST_F(TileLimits, OnePanoramaNeverHasMoreThanItsLimitInFlight) {
  // The shared limit of 8 permits could admit all eight tiles at once, so the 3 given here is what
  // holds them back.
  const auto result = assemble("AbCdEfGhIjKl", 2, 2048, 1024, 3);
  ASSERT_TRUE(std::holds_alternative<RgbImage>(result)) << error_of(result).message();
  EXPECT_EQ(slow->requests(), 8u);
  // Never above the limit; on a loaded machine the threads may not all overlap inside the fake's latency.
  EXPECT_LE(slow->max_in_flight(), 3u);
  EXPECT_GE(slow->max_in_flight(), 2u) << "requests run side by side, not one after another";
}

TEST_F(TileLimits, ThePanoramasOfAProcessShareTheGlobalLimit) {
  // Three panoramas with 4 tiles each under way would want 12 permits, so a limit of 5 is what
  // bounds the server's load.
  platform::sync::Semaphore global(5);
  std::vector<std::jthread> items;
  std::atomic<int> filled = 0;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by copy because the loop moves on while the thread runs.
    items.emplace_back([&, i] {
      const auto result = assemble_panorama(fmt::format("SharedLimit{:02}", i), 2, 2048, 1024, 4, client, global,
                                            pixels, config, {}, context);
      if (std::holds_alternative<RgbImage>(result)) ++filled;
    });
  }
  // Destroying the threads joins them, so the count and the server's totals are final before they
  // are checked.
  items.clear();
  EXPECT_EQ(filled, 3);
  EXPECT_EQ(slow->requests(), 24u);
  EXPECT_LE(slow->max_in_flight(), 5u);
  EXPECT_GE(slow->max_in_flight(), 4u) << "the limit is used, not just respected";
}

}  // namespace
}  // namespace garvik::core
