#pragma once
// Wall-clock UTC time in milliseconds since the Unix epoch, the unit of every "...Millis" value.

#include <cstdint>

#include "platform/sync/clock.h"

namespace garvik::core {

// The system's time; code that takes a Clock asks it instead, so tests can fix the time.
inline std::int64_t unix_millis_now() { return platform::sync::system_clock().unix_millis(); }

}  // namespace garvik::core
