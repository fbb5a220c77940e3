// Throughput of the image work every panorama goes through: tile decode into the canvas, Lanczos3 resize and
// JPEG encode. Items are pixels, so the table's items_per_second reads as pixels per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/image/canvas.h"
#include "platform/image/decode.h"
#include "platform/image/jpeg.h"
#include "platform/image/lanczos.h"

namespace {

namespace image = garvik::platform::image;

// Smooth gradients with fine noise: compresses and resamples like a photograph, unlike flat colour or white
// noise, which would flatter or punish the codecs.
image::RgbImage photo_like(std::uint32_t width, std::uint32_t height) {
  auto canvas = image::RgbImage::create(width, height);
  if (!canvas) {
    std::fprintf(stderr, "%s\n", canvas.error().message().c_str());
    std::abort();
  }
  std::mt19937 random(42);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* p = canvas->row(y);
    for (std::uint32_t x = 0; x < width; ++x, p += 3) {
      const int noise = static_cast<int>(random() % 17) - 8;
      p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / width) + noise, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / height) + noise, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((x ^ y) & 0xff) / 2 + 64 + noise, 0, 255));
    }
  }
  return std::move(*canvas);
}

template <class T>
T check(std::expected<T, garvik::Error> result) {
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    std::abort();
  }
  return std::move(*result);
}

void BM_DecodeTileIntoCanvas(benchmark::State& state) {
  const auto tile = check(image::encode_jpeg(photo_like(512, 512), 90));
  auto canvas = check(image::RgbImage::create(4096, 2048));
  std::uint32_t n = 0;
  for (auto _ : state) {
    // Walk the grid so the writes land in different cells, as tiles of a panorama do.
    const std::uint32_t x = (n % 8) * 512, y = (n / 8 % 4) * 512;
    benchmark::DoNotOptimize(check(image::decode_into(tile, canvas, x, y)));
    ++n;
  }
  state.SetItemsProcessed(state.iterations() * 512 * 512);
}
BENCHMARK(BM_DecodeTileIntoCanvas)->Unit(benchmark::kMillisecond);

void BM_Lanczos3(benchmark::State& state) {
  const auto source =
      photo_like(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(check(image::resize_lanczos3(source, 2048, 1024)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}
BENCHMARK(BM_Lanczos3)
    ->Args({4096, 2048})
    ->Args({16384, 8192})
    ->ArgNames({"from_w", "from_h"})
    ->Unit(benchmark::kMillisecond);

void BM_EncodeJpegQ95(benchmark::State& state) {
  const auto source = photo_like(2048, 1024);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = check(image::encode_jpeg(source, 95)).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * 2048 * 1024);
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeJpegQ95)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
