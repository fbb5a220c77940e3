#pragma once
// Time stamps for file names, from UTC milliseconds since the Unix epoch.

#include <cstdint>
#include <string>

namespace garvik::platform::text {

// "%Y%m%d-%H%M%S" in UTC: "20260314-090502".
std::string utc_file_stamp(std::int64_t millis);
// The same with "-" and three digits of milliseconds: "20260314-090502-007".
std::string utc_file_stamp_millis(std::int64_t millis);

}  // namespace garvik::platform::text
