#pragma once
// Texts of a wall-clock time in UTC, whatever the local time zone.

#include <chrono>
#include <string>

namespace garvik::platform::text {

// RFC 3339 to the second, then 3, 6 or 9 fraction digits only when the sub-second part is not zero (the fewest that
// show it exactly), then "+00:00": 2026-12-13T21:05:40.123+00:00.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// "%Y%m%d-%H%M%S", for file names: 20261213-210540.
std::string utc_file_stamp(std::chrono::system_clock::time_point time);
// The same with "-" and three digits of milliseconds: 20261213-210540-007.
std::string utc_file_stamp_millis(std::chrono::system_clock::time_point time);

}  // namespace garvik::platform::text
