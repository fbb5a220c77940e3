// scale_bench: one local job of many panoramas, run as a user runs it (`garvik-tui download -i ids.txt`, zoom 0
// resized to 512x256, 16 workers) against the in-process fake Street View server on 127.0.0.1, and then the same job
// again over the full folder, where every image is present and nothing is downloaded. Then the paths where a job
// carries what is not its own: a second job of as many other ids into the first one's folder, a job of 20 ids into a
// folder whose manifest holds as many rows of names of about 200 bytes (their files are not there), and the fresh
// run and the run over the full folder with a naming template of about 200 bytes. Then the two paths that read a
// job's records back: a job cancelled halfway and resumed from its checkpoint (`--resume`), and "Retry failed"
// (`--retry-failed`) over a failed list as long as the job, left by a job whose every id has no panorama (a
// no_streetview row each, which the command does not count as a failed run).
//
// For each size it prints the wall time and the peak memory (the child's own, so neither the fake server's nor the
// bench's memory is counted) of each measured run; then, from one size to the next, the memory each further id costs
// and the time ratio of the fresh runs. It fails when a bound is broken:
//   - at most 300 MB peak at 200,000 ids, and at most 1 GB at 1,000,000, on every run;
//   - at most 800 bytes of peak memory for each further id, on every run but the job of 20 ids;
//   - the second job peaks at most 15 % over the first;
//   - the job of 20 ids peaks at most 100 MB over a folder of 200,000 rows, and 150 MB over 1,000,000;
//   - the fresh run of 200,000 ids takes at most 4.6 times that of 50,000 (time linear within 15 %).
//
// Sizes: 50,000 and 200,000 ids; --million adds 1,000,000 (about ten minutes a path and 3 GB of disk), and
// GARVIK_BENCH_SCALE_IDS (a list such as 2000,8000) replaces the list, for a quick look. --paths picks the paths
// (a list of fresh, second, history, long, resume, retry; fresh is the fresh run and the run over the full folder;
// all by default). Every run is bounded by --time-limit seconds (default 1800), after which the child is killed and
// the bench fails. GARVIK_BENCH_TUI names another garvik-tui to run, such as one built from an earlier commit, for
// figures side by side; --fresh-only is --paths fresh.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/manifest_row.h"
#include "core/manifest_rows.h"
#include "tests/support/fake_streetview.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;  // the child's user and system time: a check on the wall time of a shared machine
  std::uint64_t peak_bytes = 0;
  int exit_code = -1;
};

// A valid panorama id per number: 22 characters of the id alphabet. The fake server has no panorama for an id
// that starts with "missing".
std::string panorama_id(std::uint64_t n, bool missing = false) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string id(22, 'A');
  std::uint64_t mixed = n * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < 11; ++i) id[i] = alphabet[(mixed >> (i * 5)) & 63];
  for (std::size_t i = 21; i >= 11 && n > 0; --i, n >>= 6) id[i] = alphabet[n & 63];
  if (missing) id.replace(0, 7, "missing");
  return id;
}

// The "VmHWM" of /proc/<who>/status in bytes: the peak resident memory of that process's image; 0 once it is gone.
std::uint64_t resident_high_water(const std::string& who) {
  std::ifstream status("/proc/" + who + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// garvik-tui as a child, its output kept in `dir`; its wall time and peak resident memory once it ends, or a kill
// when it outlives the limit.
Run run_child(const fs::path& dir, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              std::chrono::seconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const char* chosen = std::getenv("GARVIK_BENCH_TUI");
  const std::string program = chosen && *chosen ? chosen : GARVIK_TUI_PROGRAM;
  std::vector<std::string> argv_text = args;
  argv_text.insert(argv_text.begin(), program);
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    if (!env.contains(variable.substr(0, variable.find('=')))) variables.push_back(variable);
  }
  for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  Run run;
  // A child's ru_maxrss starts from the bench's own peak (the kernel keeps the peak of the image an exec replaces),
  // so where the child stays below it, its peak is its image's own high water, looked at while it runs.
  const std::uint64_t bench_peak = resident_high_water("self");
  std::uint64_t child_peak = 0;
  const auto started = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "scale_bench: could not start %s\n", program.c_str());
    return run;
  }
  int status = 0;
  struct rusage usage {};
  for (;;) {
    child_peak = std::max(child_peak, resident_high_water(std::to_string(pid)));
    const pid_t ended = wait4(pid, &status, WNOHANG, &usage);
    if (ended == pid) break;
    if (Clock::now() - started > limit) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      std::fprintf(stderr, "scale_bench: the run outlived %llds and was killed\n",
                   static_cast<long long>(limit.count()));
      run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::uint64_t reported = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  run.peak_bytes = reported > bench_peak ? reported : child_peak;
  const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  run.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::vector<std::uint64_t> sizes_from(const char* text) {
  std::vector<std::uint64_t> sizes;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string part(rest.substr(0, comma));
    if (const auto n = std::strtoull(part.c_str(), nullptr, 10); n > 0) sizes.push_back(n);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return sizes;
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// The peak memory a run of this many ids may reach, if any bound holds for it.
std::optional<std::uint64_t> peak_bound(std::uint64_t ids) {
  if (ids == 1'000'000) return std::uint64_t{1'000'000'000};
  if (ids == 200'000) return std::uint64_t{300'000'000};
  return std::nullopt;
}

// The paths a run may take, in the order they run and are printed.
enum Path : std::size_t { fresh, full_folder, second_job, history, long_fresh, long_full, resume, retry, path_count };
constexpr std::array<const char*, path_count> run_names = {"fresh",     "full folder", "second job", "20 over rows",
                                                           "long fresh", "long full",   "resume",     "retry failed"};

// A naming template of about 200 bytes, as deep folders and long names make it.
constexpr std::string_view long_template =
    "a_fairly_deep/sub_folder_for_long/names/{panoid}_{panoid}_{panoid}_{panoid}_{panoid}_{panoid}_{panoid}.jpg";

// A manifest of `rows` rows that a long history of other ids left in a folder: success rows naming files of about
// 200 bytes that are not there.
void write_history_manifest(const fs::path& file, std::uint64_t rows, std::uint64_t first_id) {
  std::ofstream out(file, std::ios::binary);
  std::string text;
  garvik::core::write_manifest_header(text);
  out << text;
  for (std::uint64_t n = 0; n < rows; ++n) {
    const std::string id = panorama_id(first_id + n);
    garvik::core::ManifestRow row = garvik::core::build_status_row(id, "success", 0, "");
    row.filename = fmt::format("a_fairly_deep/sub_folder_for_long/names/{0}_{0}_{0}_{0}_{0}_{0}_{0}.jpg", id);
    text.clear();
    garvik::core::write_manifest_row(text, row);
    out << text;
  }
}

std::array<bool, path_count> paths_from(std::string_view list) {
  std::array<bool, path_count> chosen{};
  const std::map<std::string_view, std::vector<Path>> names = {
      {"fresh", {fresh, full_folder}}, {"second", {second_job}}, {"history", {history}},
      {"long", {long_fresh, long_full}}, {"resume", {resume}},   {"retry", {retry}}};
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (auto found = names.find(list.substr(0, comma)); found != names.end()) {
      for (Path path : found->second) chosen[path] = true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return chosen;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes = {50'000, 200'000};
  std::chrono::seconds limit{1800};
  std::array<bool, path_count> chosen;
  chosen.fill(true);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--million") {
      sizes.push_back(1'000'000);
    } else if (arg == "--fresh-only") {
      chosen = paths_from("fresh");
    } else if (arg == "--paths" && i + 1 < argc) {
      chosen = paths_from(argv[++i]);
    } else if (arg == "--time-limit" && i + 1 < argc) {
      limit = std::chrono::seconds(std::strtoll(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: scale_bench [--million] [--fresh-only] [--paths LIST] [--time-limit SECONDS]\n");
      return 2;
    }
  }
  if (const char* listed = std::getenv("GARVIK_BENCH_SCALE_IDS")) sizes = sizes_from(listed);

  auto fake = garvik::testing::FakeStreetView::start();
  if (!fake) {
    std::fprintf(stderr, "scale_bench: the fake server did not start\n");
    return 1;
  }
  const fs::path root = fs::temp_directory_path() / fmt::format("garvik-scale-bench-{}", getpid());
  fs::create_directories(root);
  const std::map<std::string, std::string> env = {
      {"GARVIK_PHOTO_META_URL_TEMPLATE", fake->metadata_url_template()},
      {"GARVIK_TILE_URL_TEMPLATE", fake->tile_url_template()},
      {"GARVIK_CLI_CONFIG", (root / "config.json").string()},
  };

  std::printf("garvik-tui download, zoom 0 resized to 512x256, 16 workers, against the fake server\n");
  std::printf("%10s  %-12s %9s %9s %10s %6s\n", "ids", "run", "wall s", "cpu s", "peak MB", "exit");
  bool failed = false;
  struct Measured {
    std::uint64_t ids;
    std::array<Run, path_count> runs;
  };
  std::vector<Measured> measured;
  for (const std::uint64_t ids : sizes) {
    const fs::path dir = root / std::to_string(ids);
    fs::create_directories(dir);
    const auto write_ids = [&](const fs::path& file, std::uint64_t count, std::uint64_t first, bool missing) {
      std::ofstream list(file);
      for (std::uint64_t n = first; n < first + count; ++n) list << panorama_id(n, missing) << '\n';
    };
    write_ids(dir / "ids.txt", ids, 0, false);
    const auto download = [&](const char* list, const char* out, std::vector<std::string> more) {
      std::vector<std::string> args = {"download", "-i", (dir / list).string(), "-o", (dir / out).string(),
                                       "--zoom", "0", "--resize", "512x256", "-w", "16"};
      args.insert(args.end(), more.begin(), more.end());
      return run_child(dir, args, env, limit);
    };
    Measured m{ids, {}};
    if (chosen[fresh]) {
      m.runs[fresh] = download("ids.txt", "out", {});
      m.runs[full_folder] = download("ids.txt", "out", {});
    }
    if (chosen[second_job]) {
      // As many other ids into the folder of the first: every earlier row is carried over at the end.
      if (!chosen[fresh]) (void)download("ids.txt", "out", {});
      write_ids(dir / "other.txt", ids, ids, false);
      m.runs[second_job] = download("other.txt", "out", {});
    }
    fs::remove_all(dir / "out");  // the images of a million ids would fill a small disk before the next run
    if (chosen[history]) {
      fs::create_directories(dir / "history");
      write_history_manifest(dir / "history" / "download_manifest.csv", ids, 2 * ids);
      write_ids(dir / "twenty.txt", 20, 0, false);
      m.runs[history] = download("twenty.txt", "history", {});
      fs::remove_all(dir / "history");
    }
    if (chosen[long_fresh]) {
      const std::string named = fmt::format("--naming-template={}", long_template);
      m.runs[long_fresh] = download("ids.txt", "long", {named});
      m.runs[long_full] = download("ids.txt", "long", {named});
      fs::remove_all(dir / "long");
    }
    if (chosen[resume]) {
      // Cancelled about halfway, so that its checkpoint holds half the ids done and the resume the other half to do.
      const Run first = chosen[fresh] ? m.runs[fresh] : download("ids.txt", "out", {});
      fs::remove_all(dir / "out");
      const auto halfway = static_cast<long long>(first.seconds * 500);
      const Run cancelled = download("ids.txt", "out", {"--cancel-after-ms", std::to_string(std::max(halfway, 1LL))});
      m.runs[resume] = cancelled.exit_code < 0 ? cancelled : download("ids.txt", "out", {"--resume"});
      fs::remove_all(dir / "out");
    }
    if (chosen[retry]) {
      write_ids(dir / "missing.txt", ids, 0, true);
      const Run all_failed = download("missing.txt", "missing", {});
      m.runs[retry] = all_failed.exit_code < 0 ? all_failed : download("missing.txt", "missing", {"--retry-failed"});
      // The retry must have taken every id of the failed list, and found each still without a panorama.
      std::string said;
      {
        std::ifstream out(dir / "stdout");
        said.assign(std::istreambuf_iterator<char>(out), {});
      }
      if (m.runs[retry].exit_code == 0 && (!said.contains(fmt::format("source panoids: {}\n", ids)) ||
                                           !said.contains(fmt::format("no_streetview={}", ids)))) {
        std::printf("  FAIL: the retry did not take the whole failed list: %s", said.c_str());
        failed = true;
      }
    }
    for (std::size_t r = 0; r < path_count; ++r) {
      if (!chosen[r]) continue;
      const Run& run = m.runs[r];
      std::printf("%10llu  %-12s %9.1f %9.1f %10.1f %6d\n", static_cast<unsigned long long>(ids), run_names[r],
                  run.seconds, run.cpu_seconds, mb(run.peak_bytes), run.exit_code);
      if (run.exit_code != 0) {
        std::printf("  FAIL: garvik-tui exited %d (see %s)\n", run.exit_code, (dir / "stderr").c_str());
        failed = true;
      }
      if (auto bound = peak_bound(ids); bound && run.peak_bytes > *bound) {
        std::printf("  FAIL: peak %.1f MB over the bound of %.0f MB\n", mb(run.peak_bytes), mb(*bound));
        failed = true;
      }
    }
    if (chosen[second_job] && chosen[fresh]) {
      const double over = static_cast<double>(m.runs[second_job].peak_bytes) / m.runs[fresh].peak_bytes - 1;
      std::printf("  second job: %+.0f %% over the first%s\n", over * 100, over > 0.15 ? "  FAIL: over 15 %" : "");
      failed = failed || over > 0.15;
    }
    if (chosen[history]) {
      const std::optional<std::uint64_t> bound = ids == 200'000     ? std::optional<std::uint64_t>(100'000'000)
                                                 : ids == 1'000'000 ? std::optional<std::uint64_t>(150'000'000)
                                                                    : std::nullopt;
      if (bound && m.runs[history].peak_bytes > *bound) {
        std::printf("  FAIL: the job of 20 ids peaks over %.0f MB\n", mb(*bound));
        failed = true;
      }
    }
    std::fflush(stdout);
    measured.push_back(m);
    fs::remove_all(dir);
  }

  for (std::size_t i = 1; i < measured.size(); ++i) {
    const Measured& a = measured[i - 1];
    const Measured& b = measured[i];
    const double further = static_cast<double>(b.ids - a.ids);
    std::printf("%llu -> %llu ids, bytes for each further id (of the folder's rows for the job of 20):",
                static_cast<unsigned long long>(a.ids), static_cast<unsigned long long>(b.ids));
    double worst = 0;
    for (std::size_t r = 0; r < path_count; ++r) {
      if (!chosen[r]) continue;
      const double per_id = (static_cast<double>(b.runs[r].peak_bytes) - a.runs[r].peak_bytes) / further;
      std::printf(" %.0f (%s)", per_id, run_names[r]);
      if (r != history) worst = std::max(worst, per_id);
    }
    std::printf("\n");
    if (worst > 800) {
      std::printf("  FAIL: over 800 bytes for each further id\n");
      failed = true;
    }
    for (Path path : {fresh, second_job, long_fresh}) {
      if (!chosen[path]) continue;
      const double ratio = b.runs[path].seconds / a.runs[path].seconds;
      const double cpu_ratio = b.runs[path].cpu_seconds / a.runs[path].cpu_seconds;
      const double linear = static_cast<double>(b.ids) / static_cast<double>(a.ids);
      std::printf("  %s time x%.2f, cpu x%.2f (linear x%.2f, bound x%.2f)\n", run_names[path], ratio, cpu_ratio,
                  linear, linear * 1.15);
      if (ratio > linear * 1.15) {
        std::printf("  FAIL: time grows faster than the ids (over 15 %% beyond linear)\n");
        failed = true;
      }
    }
  }
  fs::remove_all(root);
  return failed ? 1 : 0;
}
