/*
 * Checks how many attempts and waits RetryPolicy::run makes and which callback supplies its
 * result. A helper runs a policy whose attempt answers nullopt, while a manual clock records the
 * sleeps for counting afterwards. The tests compare those tallies with the setting, then cover an
 * early answer and a set cancel flag.
 */
#include "core/retry_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace garvik::core {
namespace {

using platform::sync::CancelFlag;
using platform::sync::ManualClock;

// Runs a policy whose attempts all fail; answers how it ended and how many attempts and waits it took.
struct Attempts {
  std::string end;
  std::uint32_t attempts = 0;
  std::size_t waits = 0;
};

Attempts fail_every_attempt(std::uint32_t setting, RetryPolicy::LastWait last_wait, const CancelFlag& cancel = {}) {
  ManualClock clock;
  Attempts run;
  const RetryPolicy policy(setting, 100, last_wait, clock);
  run.end = policy.run(
      cancel,
      [&](std::uint32_t index, bool last) -> std::optional<std::string> {
        EXPECT_EQ(index, run.attempts);
        EXPECT_EQ(last, index + 1 == policy.attempts());
        ++run.attempts;
        return std::nullopt;
      },
      [] { return std::string("cancelled"); }, [] { return std::string("exhausted"); });
  run.waits = clock.sleeps().size();
  return run;
}

TEST(RetryPolicy, AttemptsAndWaitsFollowTheSettingAndTheLastWait) {
  struct Case {
    std::uint32_t setting;
    RetryPolicy::LastWait last_wait;
    std::uint32_t attempts;
    std::size_t waits;
  };
  // A setting of 0 still gives one attempt. With none, waits fall only between attempts, so 3
  // attempts cost 2 waits; back_off adds one after the last, which makes 3.
  for (const Case& c : {Case{0, RetryPolicy::LastWait::none, 1, 0}, Case{3, RetryPolicy::LastWait::none, 3, 2},
                        Case{0, RetryPolicy::LastWait::back_off, 1, 1},
                        Case{3, RetryPolicy::LastWait::back_off, 3, 3}}) {
    const Attempts run = fail_every_attempt(c.setting, c.last_wait);
    EXPECT_EQ(run.end, "exhausted") << c.setting;
    EXPECT_EQ(run.attempts, c.attempts) << c.setting;
    EXPECT_EQ(run.waits, c.waits) << c.setting;
  }
}

TEST(RetryPolicy, AnAnswerEndsTheRunAndACancelledWaitAnswersCancelled) {
  ManualClock clock;
  const RetryPolicy policy(5, 100, RetryPolicy::LastWait::back_off, clock);
  const CancelFlag never;
  // Index 0 yields nothing and costs one wait; index 1 answers 7 and ends the run with three
  // attempts unused, so neither -1 nor -2 comes back.
  const int answer = policy.run(
      never, [](std::uint32_t index, bool) { return index == 1 ? std::optional<int>(7) : std::nullopt; },
      [] { return -1; }, [] { return -2; });
  EXPECT_EQ(answer, 7);
  EXPECT_EQ(clock.sleeps().size(), 1u);

  CancelFlag cancel;
  // The flag is set before the run, yet one attempt is expected: the wait after it is what notices
  // the flag.
  cancel.set();
  const Attempts cancelled = fail_every_attempt(5, RetryPolicy::LastWait::none, cancel);
  EXPECT_EQ(cancelled.end, "cancelled");
  EXPECT_EQ(cancelled.attempts, 1u);
}

}  // namespace
}  // namespace garvik::core
