/*
 * Checks the UTC formatters with the local zone set to one nine hours ahead, so that any use of
 * local time would shift the expected texts. The zone is process-wide state, so TZ is unset again
 * at the end.
 */
#include "platform/text/utc_time.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace garvik::platform::text {
namespace {

using namespace std::chrono;

TEST(UtcTime, FractionDigitsAndStamp) {
  // The local zone must not matter.
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  const system_clock::time_point base{seconds(1'797'195'940)};  // 2026-12-13T21:05:40Z
  struct Case {
    nanoseconds fraction;
    std::string_view text;
  } cases[] = {
      {nanoseconds(0), "2026-12-13T21:05:40+00:00"},
      {milliseconds(123), "2026-12-13T21:05:40.123+00:00"},
      {microseconds(120'001), "2026-12-13T21:05:40.120001+00:00"},
      {nanoseconds(5), "2026-12-13T21:05:40.000000005+00:00"},
      {milliseconds(1), "2026-12-13T21:05:40.001+00:00"},
  };
  for (const auto& c : cases) {
    // The cast is needed where the clock ticks more coarsely than a nanosecond; the 5 ns row
    // passes only with a nanosecond clock.
    EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(c.fraction)), c.text);
  }
  // 999 ms does not round the stamp up to second 41.
  EXPECT_EQ(utc_file_stamp(base + milliseconds(999)), "20261213-210540");
  EXPECT_EQ(utc_file_stamp(system_clock::time_point{}), "19700101-000000");
  EXPECT_EQ(utc_file_stamp_millis(base + milliseconds(7)), "20261213-210540-007");
  EXPECT_EQ(utc_file_stamp_millis(base + milliseconds(999)), "20261213-210540-999");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace garvik::platform::text
