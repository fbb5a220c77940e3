#pragma once
// What the fake programs share: their life (until SIGINT or SIGTERM, and with --exit-after no longer than that many
// seconds, which every test and benchmark passes so that no fake outlives its run) and strict number parsing for
// their options. Started by hand they run until stopped: one that quietly ended mid-session would leave every
// download failing through a dead address, and a restart would print new ports.

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace garvik::testing {

template <class T>
std::optional<T> parse_option_number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Blocks SIGINT and SIGTERM (call before starting threads, so they inherit the mask).
inline sigset_t block_stop_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Waits for one of the signals, or until the time is up when there is a limit.
inline void wait_for_stop(const sigset_t& set, std::optional<std::chrono::seconds> limit) {
  if (!limit) {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    return;
  }
  timespec timeout{.tv_sec = static_cast<time_t>(limit->count()), .tv_nsec = 0};
  while (sigtimedwait(&set, nullptr, &timeout) < 0 && errno == EINTR) {
  }
}

}  // namespace garvik::testing
