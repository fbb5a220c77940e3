/*
 * Gives a wait that grows with the attempt number, plus jitter: base 500 and attempt 2 give 1500
 * to 1750 milliseconds.
 */
#include "core/retry_policy.h"

#include <random>

namespace garvik::core {

std::chrono::milliseconds retry_backoff(std::uint64_t base_ms, std::uint32_t attempt) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const std::uint64_t jitter = std::uniform_int_distribution<std::uint64_t>(0, base_ms / 2)(generator);
  return std::chrono::milliseconds(base_ms * (std::uint64_t{attempt} + 1) + jitter);
}

}  // namespace garvik::core
