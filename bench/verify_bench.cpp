// verify_bench: the verification of a download folder's images against its manifest, beside the bound it can reach.
//
// It writes 404 panoramas of 2048x1024 (JPEG quality 95, content that compresses like a photograph) and a manifest
// naming them, then times three cases: every image read, decoded and looked at one after another on one thread
// (what a check costs without parallelism), the same on every processor (the bound: decoding is the whole cost),
// and verify_downloads with its report written. Each figure is the best of a few runs, with the process's CPU time
// (user and system) of that run beside its wall time. The folder is removed at the end.

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "best_of.h"
#include "core/engine_limits.h"
#include "core/image_file.h"
#include "core/manifest_row.h"
#include "core/verification.h"
#include "platform/fs/file.h"
#include "platform/image/jpeg.h"

namespace {

namespace fs = std::filesystem;
using namespace garvik;

constexpr int image_count = 404;
constexpr std::uint32_t width = 2048;
constexpr std::uint32_t height = 1024;
constexpr int runs = 3;

// Smooth shading with fine texture on top, different for every image, so the files are photograph-sized.
std::vector<std::uint8_t> panorama(int seed) {
  auto image = *platform::image::RgbImage::create(width, height);
  std::uint32_t noise = 2463534242u + static_cast<std::uint32_t>(seed);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = image.row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      const int grain = static_cast<int>(noise & 31) - 16;
      row[3 * x] = static_cast<std::uint8_t>(std::clamp(int(x * 200 / width) + grain + seed % 40, 0, 255));
      row[3 * x + 1] = static_cast<std::uint8_t>(std::clamp(int(y * 200 / height) + grain, 0, 255));
      row[3 * x + 2] = static_cast<std::uint8_t>(std::clamp(int((x ^ y) & 127) + grain + 60, 0, 255));
    }
  }
  return *platform::image::encode_jpeg(image, 95);
}

std::string file_of(int i) { return fmt::format("img/PANO{:018d}.jpg", i); }

void check_all(const fs::path& dir, std::size_t threads) {
  std::atomic<int> next = 0;
  std::atomic<int> blank = 0;
  auto work = [&] {
    for (int i = next++; i < image_count; i = next++) {
      auto decoded = core::decode_image_file(dir / file_of(i));
      if (!decoded || core::is_near_blank(*decoded)) ++blank;
    }
  };
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  helpers.clear();
  if (blank != 0) std::exit(1);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("garvik-verify-bench-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "img");
  std::string manifest;
  core::write_manifest_header(manifest);
  std::uint64_t bytes = 0;
  for (int i = 0; i < image_count; ++i) {
    const auto jpeg = panorama(i);
    bytes += jpeg.size();
    if (!platform::fs::write_file(dir / file_of(i), {reinterpret_cast<const char*>(jpeg.data()), jpeg.size()})) {
      return 1;
    }
    core::ManifestRow row;
    row.provider = "google";
    row.panoid = row.source_id = fmt::format("PANO{:018d}", i);
    row.status = "success";
    row.stage = "done";
    row.filename = file_of(i);
    row.width = std::to_string(width);
    row.height = std::to_string(height);
    row.zoom = "3";
    row.depth_map_status = "disabled";
    core::write_manifest_row(manifest, row);
  }
  if (!platform::fs::write_file(dir / "download_manifest.csv", manifest)) return 1;

  const std::size_t processors = core::available_processors().value_or(1);
  fmt::print("verify_bench: {} images of {}x{}, {:.1f} MiB, {} processors\n\n", image_count, width, height,
             bytes / 1048576.0, processors);
  fmt::print("{:<52} {:>10} {:>10}\n", "case", "wall ms", "CPU ms");
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"decode and look at every image, 1 thread", [&] { check_all(dir, 1); }},
      {fmt::format("decode and look at every image, {} threads", processors), [&] { check_all(dir, processors); }},
      {"verify_downloads, report written",
       [&] {
         auto report = core::verify_downloads(dir / "download_manifest.csv", true);
         if (!report || report->valid != image_count) std::exit(1);
       }},
  };
  for (const auto& [name, run] : cases) {
    const bench::Timing timing = bench::best_of(runs, run);
    fmt::print("{:<52} {:>10.1f} {:>10.1f}\n", name, timing.wall_ms, timing.cpu_ms);
  }
  fs::remove_all(dir);
  return 0;
}
