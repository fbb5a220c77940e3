#pragma once
// What the fake programs share: a bounded life (they end by themselves after --exit-after seconds, or on SIGINT or
// SIGTERM) and strict number parsing for their options.

#include <signal.h>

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

// Waits for one of the signals, or until the time is up.
inline void wait_for_stop(const sigset_t& set, std::chrono::seconds limit) {
  timespec timeout{.tv_sec = static_cast<time_t>(limit.count()), .tv_nsec = 0};
  while (sigtimedwait(&set, nullptr, &timeout) < 0 && errno == EINTR) {
  }
}

}  // namespace garvik::testing
