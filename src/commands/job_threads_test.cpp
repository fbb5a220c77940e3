#include "commands/job_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "platform/sync/clock.h"

namespace garvik::commands {
namespace {

using namespace std::chrono_literals;

TEST(JobThreads, EndingStopsRunningJobsThroughTheirFlagsAndAwaitsThem) {
  std::atomic<int> ended = 0;
  std::optional<JobThreads> threads;
  threads.emplace();
  platform::sync::CancelFlag quick;
  ASSERT_TRUE(threads->spawn(quick, [&] { ++ended; }));
  for (int i = 0; i < 3; ++i) {
    platform::sync::CancelFlag flag;
    // Each job waits for its own flag, as a download waits on the network.
    ASSERT_TRUE(threads->spawn(flag, [&, flag] {
      (void)platform::sync::sleep_or_cancel(60s, flag);
      ++ended;
    }));
  }
  threads.reset();
  EXPECT_EQ(ended, 4);
}

}  // namespace
}  // namespace garvik::commands
