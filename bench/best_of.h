#pragma once
// The timing the plain benchmark programs print: the best wall time of a few runs, and the CPU time (user and
// system) of that run. On a busy machine the wall time waits for a processor, while the CPU time is the work itself.

#include <time.h>

#include <chrono>
#include <functional>

namespace garvik::bench {

struct Timing {
  double wall_ms = 1e18;
  double cpu_ms = 0;
};

inline double cpu_now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

inline Timing best_of(int runs, const std::function<void()>& run) {
  Timing best;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_now_ms();
    run();
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (wall < best.wall_ms) best = {wall, cpu_now_ms() - cpu_start};
  }
  return best;
}

}  // namespace garvik::bench
