#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sharecap::base {

// At most `capacity` objects made by `make`, lent out and taken back. acquire() lends one out as a
// shared pointer; when its last reference is dropped the object goes back to the pool, so a
// consumer that holds every object makes acquire() fail instead of growing memory. Objects keep
// their contents between loans, and lent-out objects outlive the pool itself. Backends keep their
// picture surfaces (heap memory, shared-memory segments) in one of these.
template <typename T>
class RecyclingPool {
 public:
  RecyclingPool(std::size_t capacity, std::function<std::unique_ptr<T>()> make)
      : state_(std::make_shared<State>()) {
    state_->capacity = capacity;
    state_->make = std::move(make);
  }

  // A free object, or null when all of them are lent out (or `make` gave none).
  std::shared_ptr<T> acquire() {
    std::unique_ptr<T> object;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->free.empty()) {
        object = std::move(state_->free.back());
        state_->free.pop_back();
      } else if (state_->created < state_->capacity) {
        ++state_->created;
      } else {
        return nullptr;
      }
    }
    if (!object) {
      object = state_->make();
      if (!object) {
        std::lock_guard lock(state_->mutex);
        --state_->created;
        return nullptr;
      }
    }
    return std::shared_ptr<T>(object.release(), [state = state_](T* returned) {
      std::lock_guard lock(state->mutex);
      state->free.emplace_back(returned);
    });
  }

  std::size_t capacity() const { return state_->capacity; }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::unique_ptr<T>> free;
    std::size_t created = 0;
    std::size_t capacity = 0;
    std::function<std::unique_ptr<T>()> make;
  };
  std::shared_ptr<State> state_;
};

// A BGRA picture surface in ordinary memory.
struct Surface {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t bytesPerRow = 0;
  std::vector<std::uint8_t> pixels;
  std::uint64_t sequence = 0;  // free for the producer's own bookkeeping
};

// A pool of `capacity` zero-filled surfaces of one size.
inline RecyclingPool<Surface> makeSurfacePool(std::int32_t width, std::int32_t height,
                                              std::size_t capacity) {
  return RecyclingPool<Surface>(capacity, [width, height] {
    auto surface = std::make_unique<Surface>();
    surface->width = width;
    surface->height = height;
    surface->bytesPerRow = static_cast<std::size_t>(width) * 4;
    surface->pixels.assign(surface->bytesPerRow * static_cast<std::size_t>(height), 0);
    return surface;
  });
}

}  // namespace sharecap::base
