#pragma once
// Wall-clock UTC time in milliseconds since the Unix epoch, the unit of every "...Millis" value.

#include <chrono>
#include <cstdint>

namespace garvik::core {

inline std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace garvik::core
