// dataset_bench: dataset browsing over a 200,000-row download manifest and the image walk over 250,000 files.
//
// It builds one output folder under the system's temporary folder: 200,000 empty image files in 200 subfolders
// plus 50,000 more that match no row, a manifest whose rows name their files (as the engine writes them), and a
// second manifest whose rows carry no file name, so every browse of it walks the folder. One of its ids is on
// no file, so the walk only ends at its limit of 250,000 images. Each figure is the best of a few runs, with the
// process's CPU time (user and system) of that run beside its wall time.
//
// Memory: the manifest's file size, the bytes the loaded rows hold, and the growth of the peak resident size
// during one browse, run in a fresh process of this program so that no earlier case shares its peak. The folder is
// removed at the end.

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "best_of.h"
#include "commands/dataset_browse.h"
#include "commands/dataset_index.h"
#include "commands/dataset_manifest.h"
#include "core/manifest_row.h"
#include "platform/fs/file.h"

namespace {

namespace fs = std::filesystem;
using namespace garvik;

constexpr int rows_count = 200'000;
constexpr int extra_images = 50'000;
constexpr int runs = 3;

std::string id_of(int i) { return fmt::format("PANO{:018d}", i); }

std::string file_of(int i) {
  return fmt::format("img/{:03d}/48.858844,2.294351_2019-05_{}_d123_z5.jpg", i % 200, id_of(i));
}

// Status "success" for most rows, then "exists", then a failure now and then, as a large run leaves them.
core::ManifestRow row_of(int i, bool named) {
  core::ManifestRow row;
  row.provider = "google";
  row.source_id = id_of(i);
  row.panoid = id_of(i);
  row.status = i % 20 == 7 ? "failed" : i % 20 == 3 ? "exists" : "success";
  row.stage = i % 20 == 7 ? "tiles" : "done";
  if (i % 20 == 7) {
    row.failure_stage = "tiles";
    row.failure_category = "tile_error";
    row.error = "tile x=3 y=1 failed: HTTP 500 Internal Server Error";
  } else {
    row.lat = "48.858844";
    row.lon = "2.294351";
    row.year = "2019";
    row.month = "5";
    row.heading = "123.45";
    row.width = "8192";
    row.height = "4096";
    row.filename = named ? file_of(i) : "";
  }
  row.zoom = "5";
  row.depth_map_status = "disabled";
  return row;
}

std::uint64_t status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(std::string_view(key).size()));
  }
  return 0;
}

fs::path write_manifest(const fs::path& path, bool named) {
  std::string text;
  core::write_manifest_header(text);
  for (int i = 0; i < rows_count; ++i) core::write_manifest_row(text, row_of(i, named));
  if (!named) {
    core::ManifestRow lost = row_of(1, false);
    lost.panoid = "NOT-ON-ANY-FILE";
    core::write_manifest_row(text, lost);
  }
  if (!platform::fs::write_file(path, text)) std::exit(1);
  return path;
}

}  // namespace

void browse_once(const char* manifest, std::uint64_t file_bytes) {
  const std::uint64_t before_kib = status_kib("VmRSS:");
  auto response = commands::browse_dataset_page({manifest, {}, 1, 200});
  const std::uint64_t peak_kib = std::max(status_kib("VmHWM:"), before_kib);
  if (!response) std::exit(1);
  fmt::print("peak growth during one browse  {:>8.1f} MiB ({:.2f} x the file)\n", (peak_kib - before_kib) / 1024.0,
             (peak_kib - before_kib) * 1024.0 / file_bytes);
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--browse-once") {
    browse_once(argv[2], fs::file_size(argv[2]));
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("garvik-dataset-bench-{}", ::getpid());
  fs::remove_all(dir);
  for (int folder = 0; folder < 200; ++folder) fs::create_directories(dir / fmt::format("img/{:03d}", folder));
  fs::create_directories(dir / "other");
  for (int i = 0; i < rows_count; ++i) std::ofstream(dir / file_of(i));
  for (int i = 0; i < extra_images; ++i) std::ofstream(dir / fmt::format("other/unrelated-{}.png", i));
  const fs::path named = write_manifest(dir / "download_manifest.csv", true);
  const fs::path walked = write_manifest(dir / "walk_manifest.csv", false);

  fmt::print("dataset_bench: {} manifest rows, {} image files\n\n", rows_count, rows_count + extra_images);
  fmt::print("{:<52} {:>10} {:>10}\n", "case", "wall ms", "CPU ms");
  auto browse = [](const fs::path& manifest, protocol::DatasetFilter filter, std::uint64_t page) {
    auto response = commands::browse_dataset_page({manifest.string(), std::move(filter), page, 200});
    if (!response) {
      fmt::print(stderr, "browse failed: {}\n", response.error().message());
      std::exit(1);
    }
  };
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"load manifest (rows named)", [&] { (void)commands::load_dataset_manifest(named); }},
      {"browse page 1, no filter", [&] { browse(named, {}, 1); }},
      {"browse last page, query matching every row", [&] { browse(named, {"2019", "", "", false}, 999'999); }},
      {"browse, status failed, query no row matches", [&] { browse(named, {"zzz", "failed", "", false}, 1); }},
      {"browse, missing files only", [&] { browse(named, {"", "", "", true}, 1); }},
      {"image index: walk of 250,000 files",
       [&] {
         auto manifest = commands::load_dataset_manifest(walked);
         auto index = commands::index_dataset_files(*manifest, dir);
         if (index.images.size() != static_cast<std::size_t>(rows_count) - rows_count / 20) std::exit(1);
       }},
      {"browse page 1 of rows found by the walk", [&] { browse(walked, {}, 1); }},
  };
  for (const auto& [name, run] : cases) {
    const bench::Timing timing = bench::best_of(runs, run);
    fmt::print("{:<52} {:>10.1f} {:>10.1f}\n", name, timing.wall_ms, timing.cpu_ms);
  }

  const auto manifest = commands::load_dataset_manifest(named);
  const std::uint64_t file_bytes = fs::file_size(named);
  fmt::print("\nmanifest file                  {:>8.1f} MiB\n", file_bytes / 1048576.0);
  fmt::print("loaded rows                    {:>8.1f} MiB ({:.2f} x the file)\n",
             manifest->memory_bytes() / 1048576.0, double(manifest->memory_bytes()) / file_bytes);
  std::fflush(stdout);
  // A fresh program image has a peak of its own: the browse runs in one and reports its growth.
  if (const pid_t child = ::fork(); child == 0) {
    ::execl("/proc/self/exe", "dataset_bench", "--browse-once", named.c_str(), nullptr);
    ::_exit(1);
  } else if (child > 0) {
    ::waitpid(child, nullptr, 0);
  }
  fs::remove_all(dir);
  return 0;
}
