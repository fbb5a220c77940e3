// engine_bench: whole download jobs against the in-process fake Street View server on 127.0.0.1, one job per
// parallelism and latency setting, the CPU-bound limit of the same panorama work timed around each job, and the
// process's RSS after each of a series of consecutive jobs.
//
// Per job it prints panoramas per minute, tile requests per second, p50 / p95 per-panorama time, peak RSS, the
// largest number of requests the fake saw in flight at once (tiles and metadata alike), the mean number of tile
// requests in flight, the process's CPU time per panorama (the fake server's threads included) and a hash of the
// images written, so that two builds can be held to identical output. The engine is measured from the outside only:
//   - an item starts when the fake counts its metadata request. The fake counts after its added latency, so the
//     latency is taken off again; a poller looks every millisecond, so starts are known to about 1 ms. Items are
//     taken in list order and at most `workers` are under way, their successors' metadata requests a few items
//     ahead, so the poller only looks just past the first item not yet seen. As those requests run ahead of the
//     item's turn, the per-panorama times include the wait for a free slot.
//   - an item ends when its image is renamed into the output folder (inotify IN_MOVED_TO), which is the writer's
//     commit.
// A short warm-up job runs first and is shown on its own row: a new process pays for its first threads, heap
// arenas and page faults, which would otherwise land on the first measured job only. Peak RSS is shown with the
// RSS the job started from, as heap kept from earlier jobs stays resident.
//
// The CPU-bound limit is the same panorama work with no network: decode the fake's tiles into a canvas, then
// resize and encode as the job does. Tiles decode on the tile threads (any processor) while resize + encode run
// under the process-wide image-processing permits, so the job can finish at most as many panoramas as
//   - that many threads resizing and encoding at once, and
//   - one thread per processor, each decoding, resizing and encoding, at once
// get through. Both are measured with the threads really running at once, not as one thread's time multiplied:
// processors that share cores, caches and memory do not add up. One thread alone is timed too, for reference. All
// of it is timed right before and right after each job and the job is set against the mean, because on a shared or
// virtual machine the same work can take a third longer a minute later.
//
// Each job is then set against the bounds it cannot beat: the CPU-bound limit, and with added latency L the bound
// the process-wide tile limit sets (permits / L tile requests per second).
//
// Bounded: every job is cancelled after --time-limit seconds, the pollers stop with the job, and the fake server
// stops when it is dropped. Everything listens and connects on loopback only.

#include <poll.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/download_job.h"
#include "core/engine.h"
#include "core/engine_limits.h"
#include "core/jpeg_encode.h"
#include "core/live_status.h"
#include "core/name_claims.h"
#include "core/streetview_provider.h"
#include "core/streetview_tiles.h"
#include "core/wall_clock.h"
#include "platform/image/decode.h"
#include "platform/sync/clock.h"
#include "tests/support/fake_streetview.h"
#include "tests/support/image_folder_hash.h"

namespace {

namespace core = garvik::core;
namespace fs = std::filesystem;
namespace image = garvik::platform::image;
namespace process = garvik::platform::process;
namespace sync = garvik::platform::sync;
using garvik::testing::FakePanorama;
using garvik::testing::FakeStreetView;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// The engine every job of the run shares, as a program's would be: its limits come from this process's
// environment.
const core::Engine& bench_engine() {
  static const core::Engine engine(core::provider_list(core::streetview_provider()));
  return engine;
}

constexpr std::string_view usage = R"(usage: engine_bench [options]

Runs whole download jobs against a fake Street View server on 127.0.0.1 and prints the
engine's figures, each against the CPU-bound limit of the same image work timed right
before and after it.

options (each also read from the environment variable shown, flags win):
  --panoramas N      panoramas per job (GARVIK_BENCH_PANORAMAS, default 200)
  --zoom Z           zoom 0..5 of the fake panoramas (GARVIK_BENCH_ZOOM, default 3)
  --latency-ms L,..  latency the fake adds to every answer; one job per value and parallelism
                     (GARVIK_BENCH_LATENCY_MS, default 0,20)
  --workers W,..     parallel items of the jobs; one job per value and latency
                     (GARVIK_BENCH_WORKERS, default 4,16)
  --warmup N         panoramas of a first job that warms the process up (default 32, 0: none)
  --cpu-samples K    panoramas per thread timed for the CPU-bound limit (default 20)
  --rss-jobs J       consecutive jobs whose RSS is shown after each (default 20, 0: none); they run
                     with the largest parallelism and no added latency
  --rss-panoramas N  panoramas of each of those jobs (default 50)
  --time-limit S     seconds after which a job is cancelled (default 600)
  -h, --help         show this text

The engine's own variables (GARVIK_TILE_CONCURRENCY_GLOBAL, GARVIK_TILE_CONCURRENCY_PER_PANO,
GARVIK_IMAGE_PROCESSING_CONCURRENCY, GARVIK_WRITE_QUEUE_CAPACITY) apply as usual.
)";

struct Settings {
  std::size_t panoramas = 200;
  std::uint8_t zoom = 3;
  std::vector<std::uint32_t> latencies_ms{0, 20};
  std::vector<std::uint32_t> workers{4, 16};
  std::size_t cpu_samples = 20;
  std::size_t warmup = 32;
  std::size_t rss_jobs = 20;
  std::size_t rss_panoramas = 50;
  std::uint32_t time_limit_secs = 600;
};

template <class T>
std::optional<T> parse_number(std::string_view text, T low, T high) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint32_t>> parse_list(std::string_view text, std::uint32_t low, std::uint32_t high) {
  std::vector<std::uint32_t> out;
  while (true) {
    const std::size_t comma = std::min(text.find(','), text.size());
    auto value = parse_number<std::uint32_t>(text.substr(0, comma), low, high);
    if (!value || out.size() == 8) return std::nullopt;
    out.push_back(*value);
    if (comma == text.size()) return out;
    text.remove_prefix(comma + 1);
  }
}

// Applies one setting by name; false when the value is not usable.
bool apply_setting(Settings& s, std::string_view name, std::string_view value) {
  if (name == "--panoramas") {
    auto n = parse_number<std::size_t>(value, 1, 100000);
    return n && (s.panoramas = *n, true);
  }
  if (name == "--zoom") {
    auto n = parse_number<unsigned>(value, 0, 5);
    return n && (s.zoom = static_cast<std::uint8_t>(*n), true);
  }
  if (name == "--latency-ms") {
    auto list = parse_list(value, 0, 10000);
    return list && (s.latencies_ms = std::move(*list), true);
  }
  if (name == "--workers") {
    auto list = parse_list(value, 1, 256);
    return list && (s.workers = std::move(*list), true);
  }
  if (name == "--rss-jobs") {
    auto n = parse_number<std::size_t>(value, 0, 1000);
    return n && (s.rss_jobs = *n, true);
  }
  if (name == "--rss-panoramas") {
    auto n = parse_number<std::size_t>(value, 1, 100000);
    return n && (s.rss_panoramas = *n, true);
  }
  if (name == "--warmup") {
    auto n = parse_number<std::size_t>(value, 0, 100000);
    return n && (s.warmup = *n, true);
  }
  if (name == "--cpu-samples") {
    auto n = parse_number<std::size_t>(value, 1, 1000);
    return n && (s.cpu_samples = *n, true);
  }
  if (name == "--time-limit") {
    auto n = parse_number<std::uint32_t>(value, 1, 86400);
    return n && (s.time_limit_secs = *n, true);
  }
  return false;
}

std::optional<Settings> read_settings(int argc, char** argv) {
  Settings s;
  for (auto [variable, flag] : {std::pair{"GARVIK_BENCH_PANORAMAS", "--panoramas"}, {"GARVIK_BENCH_ZOOM", "--zoom"},
                                {"GARVIK_BENCH_LATENCY_MS", "--latency-ms"}, {"GARVIK_BENCH_WORKERS", "--workers"}}) {
    const char* value = std::getenv(variable);
    if (value && *value && !apply_setting(s, flag, value)) {
      fmt::print(stderr, "engine_bench: invalid {}={}\n", variable, value);
      return std::nullopt;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", usage);
      std::exit(0);
    }
    if (i + 1 >= argc || !apply_setting(s, arg, argv[i + 1])) {
      fmt::print(stderr, "engine_bench: invalid or incomplete option {}\n{}", arg, usage);
      return std::nullopt;
    }
    ++i;
  }
  return s;
}

// Nearest-rank percentile of unsorted samples; 0 for none.
double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// A size field of /proc/self/status in MiB: "VmRSS:" now, "VmHWM:" the peak since the last reset_peak_rss().
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
  }
  return 0;
}

// Starts a new peak for the next job; false when the kernel does not allow it (the peak then spans the run).
bool reset_peak_rss() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  refs.flush();
  return static_cast<bool>(refs);
}

// The 1, 5 and 15 minute load averages, as the kernel prints them.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// User plus system CPU time of the whole process so far, in milliseconds.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string panorama_id(std::size_t index) { return fmt::format("EngineBench{:05}", index); }

// When each item started and when its image was committed, watched from outside the engine.
class ItemTimes {
 public:
  ItemTimes(const std::vector<std::string>& ids, const FakeStreetView& fake, std::chrono::milliseconds latency,
            std::size_t workers, const fs::path& output_dir)
      : ids_(ids), fake_(fake), latency_(latency), window_(2 * workers + 2), starts_(ids.size()), ends_(ids.size()) {
    for (std::size_t i = 0; i < ids.size(); ++i) index_[ids[i] + ".jpg"] = i;
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ >= 0 && inotify_add_watch(inotify_, output_dir.c_str(), IN_MOVED_TO) < 0) {
      close(inotify_);
      inotify_ = -1;
    }
  }
  ~ItemTimes() {
    stop();
    if (inotify_ >= 0) close(inotify_);
  }

  bool watching() const { return inotify_ >= 0; }

  void begin() {
    starts_thread_ = std::jthread([this] { watch_starts(); });
    ends_thread_ = std::jthread([this] { watch_commits(); });
  }

  // Stops both watchers after the commits already queued by the kernel have been read.
  void stop() {
    stopping_ = true;
    if (starts_thread_.joinable()) starts_thread_.join();
    if (ends_thread_.joinable()) ends_thread_.join();
  }

  // Start-to-commit time of every item seen both starting and committed, in milliseconds.
  std::vector<double> durations_ms() const {
    std::vector<double> out;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (starts_[i] && ends_[i]) out.push_back(Millis(*ends_[i] - *starts_[i]).count());
    }
    return out;
  }

 private:
  void watch_starts() {
    std::size_t first = 0;
    while (!stopping_ && first < ids_.size()) {
      const auto seen_at = Clock::now() - latency_;
      for (std::size_t i = first; i < std::min(ids_.size(), first + window_); ++i) {
        if (!starts_[i] && fake_.metadata_requests(ids_[i]) > 0) starts_[i] = seen_at;
      }
      while (first < ids_.size() && starts_[first]) ++first;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void watch_commits() {
    if (inotify_ < 0) return;
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
      pollfd ready{inotify_, POLLIN, 0};
      const int polled = poll(&ready, 1, 10);
      if (polled <= 0) {
        if (stopping_) return;
        continue;
      }
      const auto now = Clock::now();
      const ssize_t got = read(inotify_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0) continue;
        if (auto it = index_.find(event->name); it != index_.end() && !ends_[it->second]) ends_[it->second] = now;
      }
    }
  }

  const std::vector<std::string>& ids_;
  const FakeStreetView& fake_;
  std::chrono::milliseconds latency_;
  std::size_t window_;
  std::map<std::string, std::size_t, std::less<>> index_;
  std::vector<std::optional<Clock::time_point>> starts_;  // written by the start watcher only, read after stop()
  std::vector<std::optional<Clock::time_point>> ends_;    // written by the commit watcher only, read after stop()
  int inotify_ = -1;
  std::atomic<bool> stopping_ = false;
  std::jthread starts_thread_;
  std::jthread ends_thread_;
};

// How many permits of the engine's two process-wide limits are taken, sampled every millisecond while a job runs.
class PermitSampler {
 public:
  PermitSampler() : thread_([this](std::stop_token stop) { sample(stop); }) {}

  // Stops sampling; the means of the busy tile-request and image-processing permits.
  std::pair<double, double> stop() {
    thread_.request_stop();
    thread_.join();
    if (samples_ == 0) return {0, 0};
    return {tiles_ / static_cast<double>(samples_), encodes_ / static_cast<double>(samples_)};
  }

 private:
  void sample(std::stop_token stop) {
    auto& limits = bench_engine().limits();
    while (!stop.stop_requested()) {
      tiles_ += limits.tiles().permits() - limits.tiles().available();
      encodes_ += limits.encodes().permits() - limits.encodes().available();
      ++samples_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::size_t tiles_ = 0;
  std::size_t encodes_ = 0;
  std::size_t samples_ = 0;
  std::jthread thread_;  // last: it starts sampling once the counters exist
};

struct JobFigures {
  std::string label;
  std::size_t workers = 0;
  std::uint32_t latency_ms = 0;
  std::string state;
  double wall_secs = 0;
  std::uint64_t success = 0;
  std::uint64_t failed = 0;
  std::size_t tile_requests = 0;
  std::size_t max_in_flight = 0;
  double mean_tiles_in_flight = 0;
  double mean_tile_permits = 0;  // taken, on average while the job ran
  double mean_encode_permits = 0;
  std::vector<double> item_ms;
  double cpu_ms = 0;  // of the whole process during the job, the fake server's threads included
  double start_rss_mib = 0;  // what the process held before the job, earlier jobs' heap included
  double peak_rss_mib = 0;
  double end_rss_mib = 0;  // once run_job has returned
  double end_idle_pixels_mib = 0;  // of it, the pixel buffers kept for the next job
  std::uint64_t images_hash = 0;
  std::vector<std::string> errors;

  double per_minute() const { return static_cast<double>(success) * 60.0 / wall_secs; }
};

// The fake's URL templates plus the job's own limits from this process's environment.
process::FixedEnvironment job_environment(process::FixedEnvironment environment) {
  for (const char* name : {"GARVIK_TILE_CONCURRENCY_PER_PANO", "GARVIK_WRITE_QUEUE_CAPACITY"}) {
    if (const char* value = std::getenv(name)) environment.set(name, value);
  }
  return environment;
}

// The default configuration at the chosen zoom and parallelism; images are named by id alone, so that the commit
// watcher can tell them apart.
core::JobConfig bench_config(const Settings& settings, std::size_t workers, const fs::path& output_dir) {
  core::JobConfig config = core::default_job_config();
  config.output_dir = output_dir.string();
  config.zoom = settings.zoom;
  config.workers = workers;
  config.naming_template = "{panoid}.jpg";
  return config;
}

std::optional<JobFigures> run_job(const Settings& settings, std::size_t panoramas, std::size_t workers,
                                  std::uint32_t latency_ms, std::string label, const fs::path& scratch) {
  const std::chrono::milliseconds latency(latency_ms);
  auto fake = FakeStreetView::start({.port = 0, .latency = latency});
  if (!fake) {
    fmt::print(stderr, "engine_bench: the fake server did not start\n");
    return std::nullopt;
  }
  const process::FixedEnvironment environment = job_environment(fake->environment());
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < panoramas; ++i) ids.push_back(panorama_id(i));

  const fs::path output_dir = scratch / fmt::format("job-{}", label);
  if (std::error_code error; !fs::create_directories(output_dir, error)) {
    fmt::print(stderr, "engine_bench: cannot create {}\n", output_dir.string());
    return std::nullopt;
  }
  const core::JobConfig config = bench_config(settings, workers, output_dir);

  ItemTimes times(ids, *fake, latency, workers, output_dir);
  if (!times.watching()) fmt::print(stderr, "engine_bench: inotify unavailable; no per-panorama times\n");
  const bool peak_is_per_job = reset_peak_rss();
  const double start_rss_mib = status_mib("VmRSS:");
  auto status = core::new_job_status(fmt::format("bench-{}", label), ids.size(), config.output_dir,
                                     core::unix_millis_now());
  sync::CancelFlag cancel;
  sync::CancelFlag finished;
  std::jthread watchdog([&] {
    if (sync::sleep_or_cancel(std::chrono::seconds(settings.time_limit_secs), finished)) cancel.set();
  });

  times.begin();
  const double cpu_before = process_cpu_ms();
  const auto started = Clock::now();
  PermitSampler permits;
  bench_engine().run_job({config, ids, status, cancel, &environment, &sync::system_clock()});
  const auto ended = Clock::now();
  const double cpu_after = process_cpu_ms();
  const auto [tile_permits, encode_permits] = permits.stop();
  finished.set();
  times.stop();

  JobFigures figures;
  figures.label = std::move(label);
  figures.workers = workers;
  figures.latency_ms = latency_ms;
  figures.wall_secs = std::chrono::duration<double>(ended - started).count();
  figures.item_ms = times.durations_ms();
  figures.cpu_ms = cpu_after - cpu_before;
  figures.mean_tile_permits = tile_permits;
  figures.mean_encode_permits = encode_permits;
  figures.start_rss_mib = start_rss_mib;
  figures.peak_rss_mib = status_mib("VmHWM:");
  if (!peak_is_per_job) figures.errors.push_back("peak RSS could not be reset; it covers the whole run");
  {
    std::lock_guard lock(status->mutex);
    figures.state = garvik::platform::json::enum_name(status->status.state);
    figures.success = status->status.success;
    figures.failed = status->status.completed - status->status.success;
    for (const auto& e : status->status.recent_errors) figures.errors.push_back(e);
  }
  std::size_t metadata = 0;
  for (const auto& id : ids) metadata += fake->metadata_requests(id);
  figures.tile_requests = fake->requests() - metadata;
  figures.max_in_flight = fake->max_in_flight();
  figures.mean_tiles_in_flight = std::chrono::duration<double>(fake->tile_busy_time()).count() / figures.wall_secs;
  fake.reset();
  figures.images_hash = garvik::testing::jpeg_folder_hash(output_dir);
  std::error_code ignored;
  fs::remove_all(output_dir, ignored);
  figures.end_rss_mib = status_mib("VmRSS:");
  figures.end_idle_pixels_mib = static_cast<double>(bench_engine().limits().pixels().idle_bytes()) / (1 << 20);
  return figures;
}

// Medians per panorama, one thread, in milliseconds.
struct ImageWork {
  std::size_t samples = 0;
  double decode_ms = 0;
  double encode_ms = 0;  // resize included
  double total_ms() const { return decode_ms + encode_ms; }
};

struct CpuFigures {
  std::size_t tiles = 0;
  ImageWork work;  // one thread alone
  std::size_t processors = 0;
  std::size_t encode_permits = 0;
  // Measured with that many threads at once, so that what the processors share (cores, caches, memory) counts.
  double encodes_per_minute = 0;     // `encode_permits` threads resizing and encoding
  double processors_per_minute = 0;  // `processors` threads each decoding, resizing and encoding

  double limit_per_minute() const { return std::min(encodes_per_minute, processors_per_minute); }

  // Of measurements taken before and after a job, so that the limit covers the machine's state across it.
  static CpuFigures mean(const CpuFigures& a, const CpuFigures& b) {
    CpuFigures m = a;
    m.work.decode_ms = (a.work.decode_ms + b.work.decode_ms) / 2;
    m.work.encode_ms = (a.work.encode_ms + b.work.encode_ms) / 2;
    m.encodes_per_minute = (a.encodes_per_minute + b.encodes_per_minute) / 2;
    m.processors_per_minute = (a.processors_per_minute + b.processors_per_minute) / 2;
    return m;
  }
};

struct FetchedTiles {
  image::Size size;
  std::vector<core::TilePosition> positions;
  std::vector<std::string> bytes;
};

// One panorama's tiles at the zoom, as the fake serves them, fetched once over loopback.
std::optional<FetchedTiles> fetch_tiles(std::uint8_t zoom) {
  auto fake = FakeStreetView::start();
  if (!fake) return std::nullopt;
  const process::FixedEnvironment environment = fake->environment();
  auto client = core::build_http_client(20, 4, std::nullopt, environment);
  if (!client) return std::nullopt;
  FetchedTiles tiles;
  tiles.size = FakePanorama::default_levels().at(zoom);
  tiles.positions = core::tile_list(tiles.size.width, tiles.size.height);
  for (const auto& tile : tiles.positions) {
    auto reply = client->send(
        garvik::platform::http::Request::get(core::tile_url(panorama_id(0), zoom, tile.x, tile.y, environment)));
    if (!reply || reply->status != 200) {
      fmt::print(stderr, "engine_bench: tile {},{} could not be fetched\n", tile.x, tile.y);
      return std::nullopt;
    }
    tiles.bytes.push_back(std::move(reply->body));
  }
  return tiles;
}

// Decodes the tiles into a canvas, then resizes and encodes it as the job does, `samples` times (at most 30 s).
std::optional<ImageWork> time_image_work(const FetchedTiles& tiles, std::size_t samples) {
  const core::JobConfig config = core::default_job_config();
  std::vector<double> decode_ms, encode_ms;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (std::size_t sample = 0; sample < samples && Clock::now() < deadline; ++sample) {
    const auto t0 = Clock::now();
    // From the engine's pool, as a job's canvases are: a warm buffer, not pages faulted in afresh. The tiles cover
    // every pixel.
    auto canvas = bench_engine().limits().pixels().create_uninitialized(tiles.size.width, tiles.size.height);
    if (!canvas) return std::nullopt;
    for (std::size_t i = 0; i < tiles.bytes.size(); ++i) {
      auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(tiles.bytes[i].data()), tiles.bytes[i].size());
      const auto& at = tiles.positions[i];
      if (!image::decode_into(bytes, *canvas, at.x * core::tile_size, at.y * core::tile_size)) return std::nullopt;
    }
    const auto t1 = Clock::now();
    auto encoded = core::encode_jpeg(*canvas, config.resize_width, config.resize_height, config.jpeg_quality,
                                     &bench_engine().limits().pixels());
    const auto t2 = Clock::now();
    if (!encoded) return std::nullopt;
    decode_ms.push_back(Millis(t1 - t0).count());
    encode_ms.push_back(Millis(t2 - t1).count());
  }
  return ImageWork{decode_ms.size(), percentile(decode_ms, 0.5), percentile(encode_ms, 0.5)};
}

// Panoramas per minute of `threads` threads working at once, each repeating the image work `per_thread` times: with
// `decode` each decodes the tiles into its canvas and then resizes and encodes it, without it each resizes and
// encodes a canvas it decoded before the clock started. None when the work fails.
std::optional<double> image_work_rate(const FetchedTiles& tiles, std::size_t threads, std::size_t per_thread,
                                      bool decode) {
  const core::JobConfig config = core::default_job_config();
  auto& pixels = bench_engine().limits().pixels();
  auto decode_all = [&](image::RgbImage& canvas) {
    for (std::size_t i = 0; i < tiles.bytes.size(); ++i) {
      auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(tiles.bytes[i].data()), tiles.bytes[i].size());
      const auto& at = tiles.positions[i];
      if (!image::decode_into(bytes, canvas, at.x * core::tile_size, at.y * core::tile_size)) return false;
    }
    return true;
  };
  std::vector<image::RgbImage> canvases;
  for (std::size_t t = 0; t < threads; ++t) {
    auto canvas = pixels.create_uninitialized(tiles.size.width, tiles.size.height);
    if (!canvas || !decode_all(*canvas)) return std::nullopt;
    canvases.push_back(std::move(*canvas));
  }
  std::atomic<bool> failed = false;
  std::atomic<std::size_t> ready = 0;
  std::atomic<bool> go = false;
  std::vector<std::jthread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (!go) std::this_thread::yield();
      for (std::size_t i = 0; i < per_thread && !failed; ++i) {
        if (decode && !decode_all(canvases[t])) failed = true;
        if (!core::encode_jpeg(canvases[t], config.resize_width, config.resize_height, config.jpeg_quality, &pixels)) {
          failed = true;
        }
      }
    });
  }
  while (ready < threads) std::this_thread::yield();
  const auto started = Clock::now();
  go = true;
  workers.clear();  // joins
  const double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60.0;
  if (failed) return std::nullopt;
  return static_cast<double>(threads * per_thread) / minutes;
}

std::optional<CpuFigures> measure_cpu_limit(const Settings& settings, const FetchedTiles& tiles) {
  auto work = time_image_work(tiles, settings.cpu_samples);
  if (!work) return std::nullopt;
  CpuFigures figures;
  figures.tiles = tiles.bytes.size();
  figures.work = *work;
  figures.processors = core::available_processors().value_or(std::max(1u, std::thread::hardware_concurrency()));
  figures.encode_permits = bench_engine().limits().encodes().permits();
  auto encodes = image_work_rate(tiles, figures.encode_permits, settings.cpu_samples, false);
  auto processors = image_work_rate(tiles, figures.processors, settings.cpu_samples, true);
  if (!encodes || !processors) return std::nullopt;
  figures.encodes_per_minute = *encodes;
  figures.processors_per_minute = *processors;
  return figures;
}

void print_header(const Settings& settings) {
  const image::Size size = FakePanorama::default_levels().at(settings.zoom);
  const core::JobConfig config = core::default_job_config();
  const std::size_t tiles = core::tile_list(size.width, size.height).size();
  fmt::print("engine_bench: whole jobs against the fake server on 127.0.0.1\n");
  fmt::print("  {} panoramas at zoom {} ({}x{}, {} tiles each), resized to {}x{}, JPEG quality {}\n",
             settings.panoramas, settings.zoom, size.width, size.height, tiles, config.resize_width.value_or(0),
             config.resize_height.value_or(0), config.jpeg_quality);
  fmt::print("  {} tiles in the process at once, {} encodes at once; load average {}\n\n",
             bench_engine().limits().tiles().permits(), bench_engine().limits().encodes().permits(), load_average());
  fmt::print("{:>8} {:>7} {:>10} {:>8} {:>10} {:>9} {:>9} {:>8} {:>8} {:>18} {:>10} {:>8} {:>12} {:>16}\n", "job",
             "workers", "latency", "wall s", "ok/failed", "pano/min", "tiles/s", "p50 ms", "p95 ms",
             "RSS start -> peak", "in flight", "tiles", "CPU ms/pano", "images");
}

void print_job(const JobFigures& f) {
  fmt::print("{:>8} {:>7} {:>7} ms {:>8.2f} {:>10} {:>9.1f} {:>9.0f} {:>8.1f} {:>8.1f} {:>18} {:>10} {:>8.1f} {:>12.1f} "
             "{:>16x}\n",
             f.label, f.workers, f.latency_ms, f.wall_secs, fmt::format("{}/{}", f.success, f.failed),
             f.per_minute(), static_cast<double>(f.tile_requests) / f.wall_secs, percentile(f.item_ms, 0.5),
             percentile(f.item_ms, 0.95), fmt::format("{:.0f} -> {:.0f} MiB", f.start_rss_mib, f.peak_rss_mib),
             f.max_in_flight, f.mean_tiles_in_flight, f.success ? f.cpu_ms / static_cast<double>(f.success) : 0.0,
             f.images_hash);
  if (f.state != "completed") fmt::print("           job ended {}\n", f.state);
  for (const auto& e : f.errors) fmt::print("           {}\n", e);
}

// Panoramas per minute the process-wide tile limit allows when every tile answer takes `latency_ms`: all permits
// busy all the time. None without added latency, where the limit does not bind.
std::optional<double> tile_limit_bound(const Settings& settings, std::uint32_t latency_ms) {
  if (latency_ms == 0) return std::nullopt;
  const image::Size size = FakePanorama::default_levels().at(settings.zoom);
  const auto tiles = static_cast<double>(core::tile_list(size.width, size.height).size());
  const auto permits = static_cast<double>(bench_engine().limits().tiles().permits());
  return permits * 1000.0 / latency_ms * 60.0 / tiles;
}

void print_bounds(const Settings& settings, const std::vector<JobFigures>& jobs, const std::vector<CpuFigures>& limits) {
  fmt::print("\nCPU-bound limit, no network, timed before and after each job: one thread alone (medians of {} panoramas), "
             "then\n{} threads resizing and encoding at once, and one thread per processor decoding, resizing and "
             "encoding at once;\nthe limit is the lower of the two:\n",
             limits.front().work.samples, limits.front().encode_permits);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const CpuFigures& c = limits[i];
    fmt::print("  job {:>2}: alone decode {} tiles {:.1f} ms + resize and encode {:.1f} ms; {} encodes at once {:.0f}/min, "
               "{} processors {:.0f}/min: limit {:.0f}/min\n",
               jobs[i].label, c.tiles, c.work.decode_ms, c.work.encode_ms, c.encode_permits, c.encodes_per_minute,
               c.processors, c.processors_per_minute, c.limit_per_minute());
  }
  fmt::print("\nEach job against its bounds:\n");
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const JobFigures& job = jobs[i];
    const CpuFigures& c = limits[i];
    fmt::print("  job {:>2}: {:>2} workers, {:>3} ms: {:7.1f} panoramas/min = {:3.0f}% of the CPU-bound limit",
               job.label, job.workers, job.latency_ms, job.per_minute(),
               100.0 * job.per_minute() / c.limit_per_minute());
    fmt::print("; image permits taken {:.2f} of {}", job.mean_encode_permits, c.encode_permits);
    if (auto bound = tile_limit_bound(settings, job.latency_ms)) {
      fmt::print("\n          {:3.0f}% of the tile limit's bound of {:.0f}; on average {:.1f} tile permits taken, {:.1f} "
                 "tile requests at the server, of {}",
                 100.0 * job.per_minute() / *bound, *bound, job.mean_tile_permits, job.mean_tiles_in_flight,
                 bench_engine().limits().tiles().permits());
    }
    fmt::print("\n");
  }
}

// The process's RSS after each of `settings.rss_jobs` consecutive jobs; false when a job could not run.
bool print_rss_series(const Settings& settings, const fs::path& scratch) {
  if (settings.rss_jobs == 0) return true;
  const std::size_t workers = *std::max_element(settings.workers.begin(), settings.workers.end());
  fmt::print("\nRSS after each of {} consecutive jobs of {} panoramas ({} workers, no added latency), MiB, and in\n"
             "brackets the idle pixel buffers in it that wait for the next job:\n ",
             settings.rss_jobs, settings.rss_panoramas, workers);
  std::vector<double> rss;
  std::vector<double> cpu_per_panorama;
  for (std::size_t i = 0; i < settings.rss_jobs; ++i) {
    auto job = run_job(settings, settings.rss_panoramas, workers, 0, fmt::format("rss-{}", i + 1), scratch);
    if (!job || job->success == 0) return false;
    rss.push_back(job->end_rss_mib);
    cpu_per_panorama.push_back(job->cpu_ms / static_cast<double>(job->success));
    fmt::print(" {:.1f} ({:.0f})", rss.back(), job->end_idle_pixels_mib);
    std::fflush(stdout);
  }
  fmt::print("\n  after job {} - after job 1: {:+.1f} MiB; CPU per panorama, median of the jobs: {:.1f} ms\n",
             rss.size(), rss.back() - rss.front(), percentile(cpu_per_panorama, 0.5));
  // An engine left without jobs gives its idle buffers back; at most a minute is waited for that.
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  while (bench_engine().limits().pixels().idle_buffers() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fmt::print("  RSS once the engine has handed its idle pixel buffers back: {:.1f} MiB\n", status_mib("VmRSS:"));
  return true;
}

// A fresh folder for the jobs' outputs, removed again when dropped.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "garvik-engine-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

}  // namespace

// What a job's name claims cost each panorama, apart from the job: a fresh claim (an O_EXCL create and one write)
// for each of `count` names, then the same names claimed again by their own panoramas (a read each), as a resume
// does. Median of three rounds, each in a folder of its own.
void print_claim_cost(const fs::path& scratch) {
  constexpr int count = 20000;
  std::vector<double> fresh, again;
  for (int round = 0; round < 3; ++round) {
    const fs::path folder = scratch / fmt::format("claims-{}", round);
    core::NameClaims claims(folder, {});
    auto timed = [&](std::vector<double>& into) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < count; ++i) {
        const std::string id = fmt::format("Pano{:07}", i);
        if (!claims.claim(id + "_z3.jpg", id)) std::abort();
      }
      into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                     count);
    };
    timed(fresh);
    timed(again);
    fs::remove_all(folder);
  }
  std::sort(fresh.begin(), fresh.end());
  std::sort(again.begin(), again.end());
  fmt::print("\nName claims, {} names in one folder, median of 3: {:.1f} us per fresh claim, {:.1f} us per own "
             "claim found again\n",
             count, fresh[1], again[1]);
}

int main(int argc, char** argv) {
  auto settings = read_settings(argc, argv);
  if (!settings) return 2;
  Scratch scratch;
  if (scratch.path.empty()) {
    fmt::print(stderr, "engine_bench: no temporary folder\n");
    return 1;
  }
  print_header(*settings);
  std::fflush(stdout);
  const std::size_t most_workers = *std::max_element(settings->workers.begin(), settings->workers.end());
  if (settings->warmup > 0) {
    auto warmup = run_job(*settings, settings->warmup, most_workers, settings->latencies_ms.front(), "warm-up",
                          scratch.path);
    if (!warmup) return 1;
    print_job(*warmup);
  }
  auto tiles = fetch_tiles(settings->zoom);
  if (!tiles) {
    fmt::print(stderr, "engine_bench: the tiles for the CPU-bound measurement could not be fetched\n");
    return 1;
  }
  std::vector<JobFigures> jobs;
  std::vector<CpuFigures> limits;
  for (std::size_t workers : settings->workers) {
    for (std::uint32_t latency : settings->latencies_ms) {
      auto before = measure_cpu_limit(*settings, *tiles);
      auto job = run_job(*settings, settings->panoramas, workers, latency, std::to_string(jobs.size() + 1),
                         scratch.path);
      if (!job) return 1;
      auto after = measure_cpu_limit(*settings, *tiles);
      if (!before || !after) {
        fmt::print(stderr, "engine_bench: the CPU-bound measurement failed\n");
        return 1;
      }
      auto limit = CpuFigures::mean(*before, *after);
      print_job(*job);
      std::fflush(stdout);
      jobs.push_back(std::move(*job));
      limits.push_back(limit);
    }
  }
  print_bounds(*settings, jobs, limits);
  // Every job downloaded the same panoramas, so any difference in their images is a fault.
  const bool same_images = std::all_of(jobs.begin(), jobs.end(), [&](const JobFigures& j) {
    return j.images_hash == jobs.front().images_hash;
  });
  if (!same_images) fmt::print("\nthe jobs wrote different images for the same panoramas\n");
  print_claim_cost(scratch.path);
  if (!print_rss_series(*settings, scratch.path)) {
    fmt::print(stderr, "engine_bench: a job of the RSS series failed\n");
    return 1;
  }
  const bool all_ok = std::all_of(jobs.begin(), jobs.end(), [](const JobFigures& j) { return j.success > 0; });
  return all_ok && same_images ? 0 : 1;
}
