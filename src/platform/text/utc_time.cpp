/*
 * Formats system clock times as UTC text. split turns a time into calendar fields plus a
 * nanosecond fraction from 0 to 999,999,999, and every formatter builds on it.
 */
#include "platform/text/utc_time.h"

#include <ctime>

#include <fmt/format.h>

namespace garvik::platform::text {

namespace {

struct Split {
  std::tm tm{};
  long nanos = 0;
};

Split split(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - seconds).count();
  if (nanos < 0) {  // before the epoch: the fraction counts forward from the earlier second
    // duration_cast truncates toward zero, so -1.25 s first gives -1 s and -250,000,000 ns; the
    // adjustment makes that -2 s and 750,000,000 ns.
    nanos += 1'000'000'000;
    seconds -= std::chrono::seconds(1);
  }
  Split out;
  // gmtime_r ignores the local zone and fills the caller's tm, so no static buffer is shared
  // between threads.
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  ::gmtime_r(&t, &out.tm);
  out.nanos = static_cast<long>(nanos);
  return out;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  const Split s = split(time);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                                s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  // The coarsest unit that divides the fraction wins: 120,001,000 ns is no whole millisecond but
  // is 120,001 microseconds, giving ".120001". Zero divides evenly too, so it is excluded to avoid
  // ".000".
  if (s.nanos % 1'000'000 == 0 && s.nanos != 0) {
    out += fmt::format(".{:03}", s.nanos / 1'000'000);
  } else if (s.nanos % 1'000 == 0 && s.nanos != 0) {
    out += fmt::format(".{:06}", s.nanos / 1'000);
  } else if (s.nanos != 0) {
    out += fmt::format(".{:09}", s.nanos);
  }
  return out + "+00:00";
}

std::string utc_file_stamp(std::chrono::system_clock::time_point time) {
  const Split s = split(time);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                     s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

std::string utc_file_stamp_millis(std::chrono::system_clock::time_point time) {
  // The division truncates, so the last field never reaches 1000.
  return fmt::format("{}-{:03}", utc_file_stamp(time), split(time).nanos / 1'000'000);
}

}  // namespace garvik::platform::text
