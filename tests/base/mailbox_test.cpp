#include "base/mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <vector>

namespace sharecap::base {
namespace {

using namespace std::chrono_literals;

// A consumer that holds the queue in its first item until released, as a stalled reader does.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<int, std::size_t>> seen;  // item, dropped before it
  std::binary_semaphore firstStarted{0};
  std::binary_semaphore release{0};
  std::counting_semaphore<1000> consumed{0};

  Mailbox<int>::Consume consume() {
    return [this](int& item, std::size_t dropped) {
      bool first = false;
      {
        std::lock_guard lock(mutex);
        first = seen.empty();
        seen.emplace_back(item, dropped);
      }
      if (first) {
        firstStarted.release();
        release.acquire();
      }
      consumed.release();
    };
  }
};

struct BoundCase {
  std::size_t capacity;
  std::vector<std::pair<int, std::size_t>> expected;
};

TEST(Mailbox, AStalledConsumerKeepsAtMostCapacityItemsAndHearsWhatWasDropped) {
  for (const BoundCase& bound :
       {BoundCase{1, {{0, 0}, {99, 98}}}, BoundCase{3, {{0, 0}, {97, 96}, {98, 0}, {99, 0}}}}) {
    SCOPED_TRACE(bound.capacity);
    SerialQueue queue("test.mailbox");
    Recorder recorder;
    Mailbox<int> mailbox(queue, bound.capacity, recorder.consume());
    mailbox.post(0);
    recorder.firstStarted.acquire();
    for (int i = 1; i < 100; ++i) mailbox.post(i);
    EXPECT_EQ(mailbox.waiting(), bound.capacity);
    recorder.release.release();
    for (std::size_t i = 0; i < bound.expected.size(); ++i) recorder.consumed.acquire();
    EXPECT_FALSE(recorder.consumed.try_acquire_for(50ms));
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.seen, bound.expected);
  }
}

TEST(Mailbox, TheLastTaskRunsAfterEarlierItemsAndNothingPostedLaterRuns) {
  SerialQueue queue("test.mailbox");
  std::vector<int> order;
  std::binary_semaphore done{0};
  Mailbox<int> mailbox(queue, 8, [&](int& item, std::size_t) { order.push_back(item); });
  mailbox.post(1);
  mailbox.post(2);
  mailbox.postLast([&] {
    order.push_back(-1);
    done.release();
  });
  mailbox.post(3);
  mailbox.postLast([&] { order.push_back(-2); });
  done.acquire();
  queue.async([&] { done.release(); });
  done.acquire();
  EXPECT_EQ(order, (std::vector<int>{1, 2, -1}));
}

TEST(Mailbox, CloseWaitsForTheRunningConsumeAndNothingRunsAfterIt) {
  SerialQueue queue("test.mailbox");
  std::atomic<int> consumed{0};
  std::atomic<bool> lastRan{false};
  std::binary_semaphore started{0};
  auto mailbox = std::make_unique<Mailbox<std::shared_ptr<int>>>(
      queue, 4, [&](std::shared_ptr<int>&, std::size_t) {
        if (consumed.fetch_add(1) == 0) {
          started.release();
          std::this_thread::sleep_for(100ms);
        }
      });
  auto held = std::make_shared<int>(7);
  mailbox->post(held);
  started.acquire();
  mailbox->post(held);
  mailbox->postLast([&] { lastRan = true; });
  mailbox->close();
  EXPECT_EQ(consumed.load(), 1);   // the running one finished before close returned
  EXPECT_EQ(held.use_count(), 1);  // the waiting item was dropped, not kept
  mailbox->post(held);
  mailbox.reset();
  std::binary_semaphore drained{0};
  queue.async([&] { drained.release(); });
  drained.acquire();
  EXPECT_EQ(consumed.load(), 1);
  EXPECT_FALSE(lastRan.load());
}

TEST(Mailbox, CloseFromInsideConsumeReturnsAtOnce) {
  SerialQueue queue("test.mailbox");
  std::binary_semaphore closed{0};
  std::optional<Mailbox<int>> mailbox;
  mailbox.emplace(queue, 1, [&](int&, std::size_t) {
    mailbox->close();
    closed.release();
  });
  mailbox->post(1);
  EXPECT_TRUE(closed.try_acquire_for(2s));
}

}  // namespace
}  // namespace sharecap::base
