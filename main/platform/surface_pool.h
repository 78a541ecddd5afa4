#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sharecap::platform {

// A BGRA picture surface in memory that a pool owns.
struct Surface {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t bytesPerRow = 0;
  std::vector<std::uint8_t> pixels;
  std::uint64_t sequence = 0;  // free for the producer's own bookkeeping
};

// At most `capacity` surfaces of one size. acquire() lends one out as a shared pointer; when its
// last reference is dropped the surface goes back to the pool, so a consumer that holds every
// surface makes acquire() fail instead of growing memory. Surfaces outlive the pool object itself
// while they are lent out.
class SurfacePool {
 public:
  SurfacePool(std::int32_t width, std::int32_t height, std::size_t capacity);

  // A free surface, or null when all of them are lent out. Its pixels keep what was last drawn.
  std::shared_ptr<Surface> acquire();

  std::size_t capacity() const { return state_->capacity; }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::unique_ptr<Surface>> free;
    std::size_t created = 0;
    std::size_t capacity = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
  };
  std::shared_ptr<State> state_;
};

inline SurfacePool::SurfacePool(std::int32_t width, std::int32_t height, std::size_t capacity)
    : state_(std::make_shared<State>()) {
  state_->capacity = capacity;
  state_->width = width;
  state_->height = height;
}

inline std::shared_ptr<Surface> SurfacePool::acquire() {
  std::unique_ptr<Surface> surface;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->free.empty()) {
      surface = std::move(state_->free.back());
      state_->free.pop_back();
    } else if (state_->created < state_->capacity) {
      ++state_->created;
    } else {
      return nullptr;
    }
  }
  if (!surface) {
    surface = std::make_unique<Surface>();
    surface->width = state_->width;
    surface->height = state_->height;
    surface->bytesPerRow = static_cast<std::size_t>(state_->width) * 4;
    surface->pixels.assign(surface->bytesPerRow * static_cast<std::size_t>(state_->height), 0);
  }
  return std::shared_ptr<Surface>(surface.release(), [state = state_](Surface* returned) {
    std::lock_guard lock(state->mutex);
    state->free.emplace_back(returned);
  });
}

}  // namespace sharecap::platform
