/*
 * Formats milliseconds since the epoch as UTC stamps. split separates the calendar date from the
 * time of day, and both stamp functions format its parts, the longer one adding the milliseconds
 * to the shorter.
 */
#include "platform/text/time_stamp.h"

#include <fmt/format.h>

#include <chrono>

namespace garvik::platform::text {

namespace {

struct Parts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::milliseconds> time;
};

Parts split(std::int64_t millis) {
  const std::chrono::sys_time<std::chrono::milliseconds> instant{std::chrono::milliseconds(millis)};
  // floor rounds toward the past, so the time of day is never negative: -1 ms becomes 23:59:59.999
  // on 1969-12-31.
  const auto day = std::chrono::floor<std::chrono::days>(instant);
  return {std::chrono::year_month_day(day), std::chrono::hh_mm_ss(instant - day)};
}

}  // namespace

std::string utc_file_stamp(std::int64_t millis) {
  const Parts p = split(millis);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(p.date.year()),
                     static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()), p.time.hours().count(),
                     p.time.minutes().count(), p.time.seconds().count());
}

std::string utc_file_stamp_millis(std::int64_t millis) {
  return fmt::format("{}-{:03}", utc_file_stamp(millis), split(millis).time.subseconds().count());
}

}  // namespace garvik::platform::text
