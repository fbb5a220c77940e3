// Throughput of the network side of a panorama against the in-process fake endpoint on loopback: metadata
// requests, whole-panorama tile assembly, and raw client round trips from several threads sharing one client.
// Loopback makes the network nearly free, so these figures show the engine's own overhead per request.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "core/engine_limits.h"
#include "core/streetview_metadata.h"
#include "core/streetview_tiles.h"
#include "tests/support/fake_streetview.h"

namespace {

namespace core = garvik::core;
namespace http = garvik::platform::http;
using garvik::testing::FakeStreetView;

struct Endpoint {
  Endpoint() : fake(FakeStreetView::start()), environment(fake->environment()) {
    if (!fake) {
      std::fprintf(stderr, "cannot start the fake endpoint\n");
      std::abort();
    }
    context.environment = &environment;
    client = core::build_http_client(20, 16, std::nullopt, environment).value();
  }
  std::unique_ptr<FakeStreetView> fake;
  garvik::platform::process::FixedEnvironment environment;
  core::FetchContext context;
  std::optional<http::Client> client;
};

Endpoint& endpoint() {
  static Endpoint shared;
  return shared;
}

void BM_MetadataRequest(benchmark::State& state) {
  Endpoint& e = endpoint();
  core::JobConfig config;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto outcome = core::fetch_panorama_metadata("BenchPanorama01", *e.client, config, {}, e.context);
    if (outcome.kind != core::MetadataOutcome::Kind::found) state.SkipWithError("metadata not found");
    bytes += outcome.metadata.depth_map_payload.value_or("").size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MetadataRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Zoom 3: 4096 x 2048, 32 tiles; items are tiles.
void BM_AssemblePanorama(benchmark::State& state) {
  Endpoint& e = endpoint();
  core::JobConfig config;
  garvik::platform::sync::Semaphore tile_limit(64);
  garvik::platform::image::PixelPool pixels(0, std::uint64_t{1} << 30);
  const auto per_panorama = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto result = core::assemble_panorama("BenchPanorama01", 3, 4096, 2048, per_panorama, *e.client, tile_limit,
                                          pixels, config, {}, e.context);
    if (!std::holds_alternative<garvik::platform::image::RgbImage>(result)) state.SkipWithError("assembly failed");
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_AssemblePanorama)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// Small requests from several threads through one shared client (one connection pool, each request on its sender).
void BM_SharedClientRoundTrip(benchmark::State& state) {
  Endpoint& e = endpoint();
  const std::string url = e.fake->url() + "/unknown";
  for (auto _ : state) {
    auto response = e.client->send(http::Request::get(url));
    if (!response) state.SkipWithError(response.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedClientRoundTrip)->Threads(1)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Tile-sized requests at the global tile limit's concurrency against a server that answers after 20 ms: the ideal
// is 64 / 20 ms = 3200 requests/s, and what falls short of it is the client's own delay per request.
void BM_SharedClientAt20ms(benchmark::State& state) {
  static auto slow = FakeStreetView::start({.port = 0, .latency = std::chrono::milliseconds(20)});
  static const garvik::platform::process::FixedEnvironment environment = slow->environment();
  static const http::Client client = core::build_http_client(20, 16, std::nullopt, environment).value();
  const std::string url = core::tile_url("BenchPanorama01", 3, 1, 1, environment);
  for (auto _ : state) {
    auto response = client.send(http::Request::get(url));
    if (!response || response->status != 200) state.SkipWithError("tile request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedClientAt20ms)->Threads(64)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
