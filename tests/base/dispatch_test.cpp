#include "base/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <semaphore>

namespace sharecap::base {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksInOrderOneAtATime) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::binary_semaphore done{0};
  {
    SerialQueue queue("test.serial");
    for (int i = 0; i < 100; ++i) {
      queue.async([&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        running.fetch_sub(1);
        if (i == 99) done.release();
      });
    }
    done.acquire();
  }
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueue, DestructionDropsPendingTasksAndWaitsForTheRunningOne) {
  std::atomic<int> ran{0};
  std::binary_semaphore started{0};
  {
    SerialQueue queue("test.drop");
    queue.async([&] {
      started.release();
      std::this_thread::sleep_for(50ms);
      ++ran;
    });
    for (int i = 0; i < 10; ++i) queue.async([&] { ++ran; });
    started.acquire();
  }
  EXPECT_EQ(ran.load(), 1);  // the running task finished; the ten pending ones never ran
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
}  // namespace sharecap::base
