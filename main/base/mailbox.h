#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/dispatch.h"

namespace sharecap::base {

// The one way a stream hands its samples to the program: items posted from any thread reach
// `consume` on a serial queue, one at a time and in order, and memory stays bounded whatever the
// consumer does.
//
// - Bounded: at most `capacity` items wait. Posting to a full mailbox drops the oldest waiting
//   item, so with a capacity of 1 the newest item wins (an idle tick replaces the picture that
//   still waits instead of queueing behind it), and with a larger one it is a ring (sound that a
//   slow reader cannot take is lost, never kept). `consume` is told how many items were dropped
//   since the one it consumed before, so that it knows what it missed.
// - Last word: postLast() queues a task (a stream's error for its delegate) that runs once, after
//   the items posted before it; everything posted after it is dropped.
// - Gate: when close() returns, neither `consume` nor the last task runs again, and the items that
//   still wait are dropped. A consume that is running is waited for, unless close() is called from
//   inside it.
//
// The queue must outlive the mailbox. Tasks that the mailbox queued may outlive it: they find it
// closed and do nothing. Items are destroyed outside the mailbox's lock, on whichever thread drops
// them, so an item may hold a pooled buffer whose return takes locks of its own.
template <typename T>
class Mailbox {
 public:
  using Consume = std::function<void(T& item, std::size_t droppedBefore)>;

  Mailbox(SerialQueue& queue, std::size_t capacity, Consume consume)
      : queue_(queue), state_(std::make_shared<State>()) {
    state_->capacity = capacity == 0 ? 1 : capacity;
    state_->consume = std::move(consume);
  }
  ~Mailbox() { close(); }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  void post(T item) {
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sealed) return;  // `item` is destroyed on return, outside the lock
      if (state_->items.size() >= state_->capacity) {
        dropped.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
        ++state_->dropped;
      }
      state_->items.push_back(std::move(item));
      if (!schedule()) return;
    }
    queue_.async([state = state_, &queue = queue_] { drainOne(state, queue); });
  }

  // Posts `item` only when nothing waits: for an item that must never displace one that waits (a
  // tick that carries no picture, behind a picture that does). Returns whether it was posted.
  bool offer(T item) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sealed || !state_->items.empty()) return false;
      state_->items.push_back(std::move(item));
      if (!schedule()) return true;
    }
    queue_.async([state = state_, &queue = queue_] { drainOne(state, queue); });
    return true;
  }

  void postLast(Task last) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sealed) return;
      state_->sealed = true;
      state_->last = std::move(last);
      if (!schedule()) return;
    }
    queue_.async([state = state_, &queue = queue_] { drainOne(state, queue); });
  }

  void close() {
    std::deque<T> dropped;
    std::optional<Task> last;
    {
      std::unique_lock lock(state_->mutex);
      state_->closed = true;
      state_->sealed = true;
      dropped.swap(state_->items);
      last.swap(state_->last);
      if (state_->runner != std::this_thread::get_id()) {
        state_->idle.wait(lock, [this] { return state_->runner == std::thread::id{}; });
      }
    }
  }

  // The items waiting now; for tests.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable idle;  // runner went back to none
    std::deque<T> items;
    std::optional<Task> last;
    std::size_t capacity = 1;
    std::size_t dropped = 0;  // since the last item consumed
    Consume consume;
    bool scheduled = false;  // a drain task is queued or running
    bool sealed = false;     // no more posts: closed, or the last task was posted
    bool closed = false;
    std::thread::id runner;  // the thread inside consume or the last task, if any
  };

  // Under the lock: whether the caller must queue a drain task.
  bool schedule() {
    if (state_->scheduled) return false;
    state_->scheduled = true;
    return true;
  }

  // Runs the next item (or the last task) and queues itself again while there is more.
  static void drainOne(const std::shared_ptr<State>& state, SerialQueue& queue) {
    std::optional<T> item;
    std::optional<Task> last;
    std::size_t droppedBefore = 0;
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) {
        state->scheduled = false;
        return;
      }
      if (!state->items.empty()) {
        item.emplace(std::move(state->items.front()));
        state->items.pop_front();
        droppedBefore = std::exchange(state->dropped, 0);
      } else if (state->last) {
        last.swap(state->last);
      } else {
        state->scheduled = false;
        return;
      }
      state->runner = std::this_thread::get_id();
    }
    if (item) {
      state->consume(*item, droppedBefore);
      item.reset();
    } else {
      (*last)();
      last.reset();
    }
    bool more = false;
    {
      std::lock_guard lock(state->mutex);
      state->runner = std::thread::id{};
      more = !state->closed && (!state->items.empty() || state->last);
      if (!more) state->scheduled = false;
    }
    state->idle.notify_all();
    if (more) queue.async([state, &queue] { drainOne(state, queue); });
  }

  SerialQueue& queue_;
  std::shared_ptr<State> state_;
};

}  // namespace sharecap::base
