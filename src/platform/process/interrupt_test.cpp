/*
 * Raises SIGINT once under a watcher and once after it is gone.
 */
#include "platform/process/interrupt.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace garvik::platform::process {
namespace {

TEST(InterruptWatcher, CtrlCReachesTheCallbackAndThenTheDefaultAgain) {
  std::atomic<int> calls{0};
  {
    auto watcher = InterruptWatcher::start([&] { ++calls; });
    ASSERT_NE(watcher, nullptr);
    ::raise(SIGINT);
    // The callback runs on another thread, so the test polls for it, for at most five seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (calls == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(calls, 1);
  }
  // Runs in a child process, so the fatal signal does not end the test program.
  EXPECT_EXIT(::raise(SIGINT), ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace garvik::platform::process
