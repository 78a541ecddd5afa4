/*
 * Exercises the serial queue, the semaphore and the wait for a handler's result with real threads:
 * work runs elsewhere while the test thread blocks until it is signalled or a deadline passes.
 */
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

namespace sharecap::platform {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksInOrderOneAtATime) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  Semaphore done;
  {
    SerialQueue queue("test.serial");
    for (int i = 0; i < 100; ++i) {
      queue.async([&, i] {
        // A non-zero previous count means another task is still inside, which would also make the
        // unlocked push_back a race.
        if (running.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        running.fetch_sub(1);
        if (i == 99) done.signal();
      });
    }
    done.wait();
  }
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(Semaphore, WaitUntilReportsTheDeadline) {
  Semaphore semaphore;
  const auto start = std::chrono::steady_clock::now();
  // Nothing has signalled yet, so this wait must last its full 50 ms; the later one finds a signal
  // already there, and its 10 s is only a ceiling.
  EXPECT_FALSE(semaphore.waitUntil(start + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  semaphore.signal();
  EXPECT_TRUE(semaphore.waitUntil(std::chrono::steady_clock::now() + 10s));
}

TEST(AwaitCompletion, ReturnsWhatAHandlerOnAnotherThreadHandsBack) {
  const auto value =
      awaitCompletion<std::optional<int>>([](std::function<void(std::optional<int>)> done) {
        launchTask([done = std::move(done)] {
          std::this_thread::sleep_for(20ms);
          done(42);
        });
      });
  EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace sharecap::platform
