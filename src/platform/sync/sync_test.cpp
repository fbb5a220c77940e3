/*
 * Exercises the concurrency helpers with real threads and pipes. Timing tests take one shape: a
 * helper thread sets a flag after a delay and notes when, the test blocks in the call under test,
 * and the gap between the two times must stay inside the margin. The waits under test would
 * otherwise last ten seconds or have nothing else to end them, so a missed cancel cannot pass by
 * luck.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/sync/bounded_queue.h"
#include "platform/sync/cancel_flag.h"
#include "platform/sync/clock.h"
#include "platform/sync/line_reader.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/thread_cache.h"
#include "platform/sync/thread_pool.h"

namespace garvik::platform::sync {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Every cancellable wait must notice its flag within 25 ms; the margin absorbs a loaded CI machine.
constexpr auto notice_margin = 250ms;

// Sets the flag after a delay on a thread of its own, and reports when it did.
class DelayedSet {
 public:
  // The thread captures this, so the object must stay where it is. The flag is captured as a copy,
  // which shares its state with the caller's flag.
  DelayedSet(CancelFlag flag, std::chrono::milliseconds delay)
      : thread_([this, flag, delay] {
          std::this_thread::sleep_for(delay);
          // Noted before the flag is set, so no waiter can wake at an earlier time than the one
          // reported.
          set_at_ = Steady::now();
          flag.set();
        }) {}
  // Joining first makes the read of set_at_ free of a race. Call it once for each object: a second
  // join would fail, and destroying a thread that was not joined ends the process.
  Steady::time_point set_at() {
    thread_.join();
    return set_at_;
  }

 private:
  // Declared before thread_ so that it is initialised before the thread that writes it can start.
  Steady::time_point set_at_;
  std::thread thread_;
};

TEST(CancelFlag, CopiesShareTheFlagAndLinkedFlagsFollowTheirParent) {
  CancelFlag parent;
  CancelFlag copy = parent;
  CancelFlag child = parent.linked();
  CancelFlag grandchild = child.linked();

  // The child is set while the parent is still clear, which shows that setting travels down to the
  // grandchild but not up.
  child.set();
  EXPECT_TRUE(grandchild.is_set());
  EXPECT_FALSE(parent.is_set()) << "a linked flag never sets its parent";

  // Linked while the parent is clear, so it can only become set through the copy below; the last
  // check covers linking after the fact.
  CancelFlag sibling = parent.linked();
  copy.set();
  EXPECT_TRUE(parent.is_set());
  EXPECT_TRUE(sibling.is_set());
  EXPECT_TRUE(parent.linked().is_set()) << "linking to a set flag gives a set flag";
}

TEST(CancelledError, StaysACancelInsideContextAndTheWordAloneIsNone) {
  const Error cancel = cancelled_error();
  // Each context goes in front of the earlier ones, so the outermost comes first in the chain.
  const Error wrapped = cancel.context("tile x=0 y=0 failed").context("panorama AbCdEfGhIjK");
  EXPECT_TRUE(is_cancelled(wrapped));
  EXPECT_EQ(wrapped.chain(), "panorama AbCdEfGhIjK: tile x=0 y=0 failed: cancelled");
  EXPECT_TRUE(is_cancelled(cancelled_error().context("moved")));

  EXPECT_FALSE(is_cancelled(Error("cancelled"))) << "a text that reads like a cancel is not one";
  EXPECT_NE(Error("cancelled"), cancel);
}

TEST(SleepOrCancel, AlreadySetFlagFailsWithoutWaiting) {
  CancelFlag flag;
  flag.set();
  const auto start = Steady::now();
  auto result = sleep_or_cancel(10s, flag);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cancelled");
  EXPECT_LT(Steady::now() - start, notice_margin);
}

TEST(SleepOrCancel, FlagSetDuringTheSleepEndsItPromptly) {
  CancelFlag flag;
  const auto start = Steady::now();
  DelayedSet setter(flag, 100ms);
  auto result = sleep_or_cancel(10s, flag);
  const auto woke = Steady::now();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_cancelled(result.error()));
  // The start was taken before the setter existed, so an earlier wake-up would mean the sleep
  // ended without its flag.
  EXPECT_GE(woke - start, 100ms);
  EXPECT_LT(woke - setter.set_at(), notice_margin);
}

TEST(SleepOrCancel, UnsetFlagSleepsTheWholeDuration) {
  CancelFlag flag;
  const auto start = Steady::now();
  EXPECT_TRUE(sleep_or_cancel(60ms, flag));
  EXPECT_GE(Steady::now() - start, 60ms);
}

TEST(WaitForCancel, ReturnsWhenTheFlagIsSet) {
  CancelFlag flag;
  DelayedSet setter(flag, 30ms);
  wait_for_cancel(flag);
  EXPECT_LT(Steady::now() - setter.set_at(), notice_margin);
}

TEST(ManualClock, RecordsSleepsAndAdvancesWithoutWaiting) {
  ManualClock clock;
  CancelFlag flag;
  const auto start = clock.now();
  EXPECT_TRUE(clock.sleep_or_cancel(10s, flag));
  EXPECT_TRUE(clock.sleep_or_cancel(20s, flag));
  EXPECT_EQ(clock.now() - start, 30s);
  flag.set();
  // The refused sleep still shows up in the record below, as its third entry.
  EXPECT_FALSE(clock.sleep_or_cancel(5s, flag));
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{10s, 20s, 5s}));
}

// Polls a condition that other threads make true, for at most five seconds.
template <class Condition>
bool eventually(Condition condition) {
  // The condition is tried before the deadline is looked at, so one that already holds returns
  // true without sleeping.
  const auto deadline = Steady::now() + 5s;
  while (!condition()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ThreadCache, EveryTaskRunsAtOnceOnKeptThreadsWhichEndWhenIdle) {
  // Never destroyed: its last threads may still be leaving when the test ends.
  auto& cache = *new ThreadCache(100ms);
  auto batch = [&] {
    // Each task waits for all the others, so the batch only ends if every task got a thread of its own at once.
    std::latch together(4), done(4);
    for (int i = 0; i < 4; ++i) {
      cache.run([&] {
        together.arrive_and_wait();
        done.count_down();
      });
    }
    done.wait();
  };
  batch();
  EXPECT_EQ(cache.threads(), 4u);
  // A task counts down done before its thread counts as idle again, so the batch can end while
  // threads are still busy. Starting the second batch then could create extra threads and break
  // the count of four.
  ASSERT_TRUE(eventually([&] { return cache.idle_threads() == 4; }));
  batch();
  EXPECT_EQ(cache.threads(), 4u) << "the idle threads took the second batch";
  // With no more tasks, each thread gives up after its 100 ms idle timeout.
  EXPECT_TRUE(eventually([&] { return cache.threads() == 0; }));
}

TEST(Semaphore, PermitsAreBoundedAndComeBackWhenDropped) {
  Semaphore semaphore(2);
  auto a = semaphore.acquire();
  auto b = semaphore.acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(semaphore.available(), 0u);

  std::atomic<bool> third_acquired = false;
  std::thread waiter([&] {
    auto c = semaphore.acquire();
    third_acquired = c.has_value();
  });
  // Gives the waiter time to reach acquire, so that a permit wrongly handed out would show in the
  // next check.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(third_acquired) << "no permit was free";
  // Moving hands over the permit without returning it: the count stays at 0 until moved is
  // released.
  Semaphore::Permit moved = std::move(*a);
  EXPECT_FALSE(a->held());
  moved.release();
  waiter.join();
  EXPECT_TRUE(third_acquired);
  // Of the two permits, b still holds one. The waiter's was dropped when its lambda ended, which
  // the join has waited for.
  EXPECT_EQ(semaphore.available(), 1u) << "the waiter's permit came back when it was dropped";
}

TEST(Semaphore, WaitEndsOnCancelAndOnClose) {
  Semaphore semaphore(1);
  // Takes the only permit, so both waits below must block.
  auto held = semaphore.acquire();
  ASSERT_TRUE(held);

  CancelFlag flag;
  DelayedSet setter(flag, 30ms);
  auto cancelled = semaphore.acquire(flag);
  EXPECT_LT(Steady::now() - setter.set_at(), notice_margin);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), Semaphore::AcquireError::cancelled);

  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    semaphore.close();
  });
  // This flag is never set, so only the close can end the wait.
  auto closed = semaphore.acquire(CancelFlag());
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), Semaphore::AcquireError::closed);
  // Puts a permit back after the close, so the next acquire fails because of the close and not for
  // want of a permit.
  held->release();
  EXPECT_FALSE(semaphore.acquire()) << "a closed semaphore stays closed even with free permits";
}

TEST(BoundedQueue, DeliversInOrderAcrossThreads) {
  // Room for 3 items against 200 pushed makes the producer wait whenever the consumer falls
  // behind.
  BoundedQueue<int> queue(3);
  std::thread producer([&] {
    CancelFlag never;
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(std::holds_alternative<BoundedQueue<int>::Sent>(queue.push(i, never)));
    queue.close();
  });
  // Serves as the next value due and as the tally, so a lost, repeated or reordered item fails a
  // check.
  int expected = 0;
  while (auto item = queue.pop()) EXPECT_EQ(*item, expected++);
  producer.join();
  EXPECT_EQ(expected, 200);
}

TEST(BoundedQueue, PushToAFullQueueEndsCancelledWithoutDelivering) {
  BoundedQueue<std::unique_ptr<int>> queue(1);
  CancelFlag flag;
  // Fills the only slot while the flag is clear, so the second push has to wait.
  ASSERT_TRUE(std::holds_alternative<BoundedQueue<std::unique_ptr<int>>::Sent>(
      queue.push(std::make_unique<int>(1), flag)));
  DelayedSet setter(flag, 30ms);
  auto result = queue.push(std::make_unique<int>(2), flag);
  EXPECT_LT(Steady::now() - setter.set_at(), notice_margin);
  EXPECT_TRUE(std::holds_alternative<BoundedQueue<std::unique_ptr<int>>::Cancelled>(result));
  // Closing lets the second pop report the end instead of waiting; the item queued before the
  // close still comes out.
  queue.close();
  EXPECT_EQ(*queue.pop().value(), 1);
  EXPECT_FALSE(queue.pop()) << "the cancelled item never reached the queue";
}

TEST(BoundedQueue, ClosedQueueHandsTheSameItemBack) {
  BoundedQueue<std::unique_ptr<int>> queue(4);
  queue.close();
  auto item = std::make_unique<int>(7);
  // Kept because the move below empties item. Comparing addresses shows that the very same object
  // comes back.
  int* address = item.get();
  auto result = queue.push(std::move(item), CancelFlag());
  auto* closed = std::get_if<BoundedQueue<std::unique_ptr<int>>::Closed>(&result);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->item.get(), address);
}

TEST(BoundedQueue, CancellablePopGivesUpWhenTheFlagIsSet) {
  // Stays empty and open, so nothing but the flag can end the pop.
  BoundedQueue<int> queue(1);
  CancelFlag flag;
  DelayedSet setter(flag, 30ms);
  EXPECT_FALSE(queue.pop(flag));
  EXPECT_LT(Steady::now() - setter.set_at(), notice_margin);
}

// Owns both ends of a pipe. Closing the write end early is how a test gives its reader the end of
// the stream.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    close_write();
    ::close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }
  // Tests may write before anyone reads: their texts are a few bytes long and fit in the pipe's
  // own buffer.
  void write(std::string_view text) { ASSERT_EQ(::write(fds_[1], text.data(), text.size()), ssize_t(text.size())); }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    // Marks the end as closed, so that the destructor does not close the same number again, which
    // might by then belong to another descriptor.
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(LineReader, SplitsOnLineFeedAndDropsACarriageReturnBeforeIt) {
  Pipe pipe;
  // All five bytes are in the pipe before the first read, so the second line has to come from the
  // reader's buffer.
  pipe.write("a\r\nb\n");
  pipe.close_write();
  LineReader reader(pipe.read_end());
  CancelFlag never;
  EXPECT_EQ(reader.read_line(never).value(), "a");
  EXPECT_EQ(reader.read_line(never).value(), "b");
  EXPECT_EQ(reader.read_line(never).value(), std::nullopt);
}

TEST(LineReader, KeepsALastLineWithoutBreakAndLinesSplitAcrossWrites) {
  Pipe pipe;
  LineReader reader(pipe.read_end());
  std::thread writer([&] {
    pipe.write("{\"comp");
    // The pause lets the first half arrive alone, so the reader must hold on to it until the line
    // break comes.
    std::this_thread::sleep_for(20ms);
    pipe.write("leted\":1}\nlast\r");
    pipe.close_write();
  });
  CancelFlag never;
  EXPECT_EQ(reader.read_line(never).value(), "{\"completed\":1}");
  EXPECT_EQ(reader.read_line(never).value(), "last\r") << "a lone carriage return is part of the line";
  EXPECT_EQ(reader.read_line(never).value(), std::nullopt);
  writer.join();
}

TEST(LineReader, SilentPipeEndsCancelled) {
  // The write end stays open, so the reader sees silence and not the end of the stream.
  Pipe pipe;
  LineReader reader(pipe.read_end());
  CancelFlag flag;
  DelayedSet setter(flag, 30ms);
  auto line = reader.read_line(flag);
  EXPECT_LT(Steady::now() - setter.set_at(), notice_margin);
  ASSERT_FALSE(line);
  EXPECT_TRUE(is_cancelled(line.error()));
}

TEST(ThreadPool, RunsTasksOnItsThreadsAndReportsAnAbnormalEnd) {
  std::atomic<int> running = 0, most = 0;
  std::vector<std::future<int>> results;
  {
    ThreadPool pool(2);
    for (int i = 0; i < 8; ++i) {
      results.push_back(pool.submit([&, i] {
        int now = ++running;
        int seen = most.load();
        // Raises most to now unless it is already as high. A failed exchange reloads seen, so with
        // now at 2 the loop stops as soon as another task has stored 2.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Keeps tasks running long enough to overlap, so that a pool using too many threads would
        // show in most.
        std::this_thread::sleep_for(5ms);
        --running;
        return i * i;
      }));
    }
    // Queued behind the eight others, so its get() also waits until they have been taken.
    auto failing = pool.submit([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i].get(), i * i);
  // An upper bound only, since the scheduler need not make two tasks overlap.
  EXPECT_LE(most.load(), 2);
}

}  // namespace
}  // namespace garvik::platform::sync
