/*
 * Turns a read-only Scenario into a capture service: queries are answered from its content, and a
 * stream gets its own threads, one painting pictures and one making sound. Each producer works
 * against steady-clock deadlines, borrows memory from a pool, wraps it in a sample and hands it to
 * StreamRoutes, which passes it to the outputs on their queues. Outputs have to be added before
 * startCapture, because its task picks the producers by the routes it finds. Stopping goes in a
 * fixed order: raise the halted flag, join the producers, close the routes, then answer the
 * handler.
 */
#include "platform/sim/simulated_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <thread>

#include "base/dispatch.h"
#include "base/recycling_pool.h"
#include "platform/stream_routes.h"

namespace sharecap::platform::sim {

using Clock = std::chrono::steady_clock;

namespace {

#ifndef O_CLOEXEC  // Windows: no exec, so no descriptor to close on one
// Zero adds no bit to the flags that record() gives to open().
constexpr int O_CLOEXEC = 0;
#endif

// Appends one line to the scenario's record file, when it names one.
void record(const Scenario& scenario, const nlohmann::json& event) {
  // The file is opened anew for each event, and a failure to open or write loses the event without
  // disturbing the stream. Append mode and a single write of the whole line, newline included,
  // keep streams that record at the same time from overwriting each other's events.
  if (scenario.recordPath.empty()) return;
  const std::string line = event.dump() + "\n";
  const int fd = open(scenario.recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto written = write(fd, line.data(), line.size());
  close(fd);
}

// Builds the makeStream event. A window filter is reduced to its window id; a display filter gives
// its process ids in the filter's order, but just the number of its excepted windows.
nlohmann::json describe(const ContentFilter& filter, const StreamConfiguration& c) {
  nlohmann::json event = {{"event", "makeStream"}};
  if (const auto* window = std::get_if<DesktopIndependentWindowFilter>(&filter)) {
    event["filter"] = {{"window", window->window.windowID}};
  } else {
    const auto& display = std::get<DisplayFilter>(filter);
    nlohmann::json pids = nlohmann::json::array();
    for (const auto& a : display.applications) pids.push_back(a.processID);
    event["filter"] = {
        {"display", display.display.displayID},
        {"rule", display.rule == ApplicationRule::excluding ? "excluding" : "including"},
        {"applications", pids},
        {"exceptingWindows", display.exceptingWindows.size()}};
  }
  event["configuration"] = {{"width", c.width},
                            {"height", c.height},
                            {"intervalValue", c.minimumFrameInterval.value},
                            {"intervalTimescale", c.minimumFrameInterval.timescale},
                            {"pixelFormat", c.pixelFormat},
                            {"showsCursor", c.showsCursor},
                            {"queueDepth", c.queueDepth},
                            {"capturesAudio", c.capturesAudio},
                            {"sampleRate", c.sampleRate},
                            {"channelCount", c.channelCount}};
  return event;
}

// Audio blocks the service lends out at once: 320 ms of sound in 10 ms blocks.
constexpr std::size_t kAudioBlocksInFlight = 32;

// The largest picture the service paints: 1 GiB of pixels.
constexpr std::int64_t kMaxPictureBytes = std::int64_t{1} << 30;

// Divides instead of multiplying, so huge sizes cannot overflow, and tests the height first, so it
// never divides by zero. At 4 bytes a pixel, a height of 16384 allows a width of up to 16384.
// Sizes that pass also fit the 32-bit casts in produceScreen().
bool paintableSize(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxPictureBytes / 4 / height;
}

// Zero and negative delays return at once. Unlike sleepUntil(), halting does not cut this sleep
// short, so a stop during the start delay is noticed later, in startProducers().
void sleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Has to be owned by a shared_ptr, as makeStream() arranges: start and stop tasks take
// shared_from_this() and so keep the stream alive until they are done.
class SimulatedStream final : public Stream, public std::enable_shared_from_this<SimulatedStream> {
 public:
  SimulatedStream(std::shared_ptr<const Scenario> scenario, StreamConfiguration configuration,
                  StreamDelegate& delegate)
      : scenario_(std::move(scenario)), configuration_(configuration), routes_(*this, delegate) {}

  // Producers hold no reference to the stream (they hand samples over through its routes), so the
  // last reference is never dropped on a producer thread and the producers can always be joined.
  ~SimulatedStream() override {
    // Halting comes first, or the joins would wait for producers that never leave their loops. No
    // lock is needed around the threads: a start or stop task still at work would hold a
    // reference.
    halt();
    for (auto& thread : producers_) {
      if (thread.joinable()) thread.join();
    }
    routes_.close();
  }

  std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                       base::SerialQueue& queue) override {
    const auto& knobs = scenario_->stream;
    // A configured error returns before the route is added, so startProducers() finds no route and
    // starts no producer for that output.
    if (type == StreamOutputType::screen) {
      if (knobs.addScreenOutputError) return knobs.addScreenOutputError;
    } else {
      if (knobs.addAudioOutputError) return knobs.addAudioOutputError;
    }
    routes_.add(output, type, queue);
    return std::nullopt;
  }

  void startCapture(CompletionHandler handler) override {
    base::launchTask([self = shared_from_this(), handler = std::move(handler)] {
      const auto& knobs = self->scenario_->stream;
      sleepMs(knobs.startDelayMs);
      // A hanging start launches no producers either, so the outputs stay silent as well as the
      // handler.
      if (knobs.startHang) return;
      if (knobs.startError) {
        handler(knobs.startError);
        return;
      }
      // Producers start before the handler runs, and the first picture is due at once, so an
      // output may see a sample before the caller learns that the start succeeded.
      self->startProducers();
      handler(std::nullopt);
    });
  }

  void stopCapture(CompletionHandler handler) override {
    // Written on the caller's thread before the task is launched, so a stop that hangs is recorded
    // too.
    record(*scenario_, {{"event", "stopCapture"}});
    base::launchTask([self = shared_from_this(), handler = std::move(handler)] {
      const auto& knobs = self->scenario_->stream;
      if (knobs.stopHang) return;
      self->halt();
      {
        // Keeps startProducers() from adding threads during the loop and two stops from joining
        // the same thread. A second stop finds nothing joinable and still gets its answer.
        std::lock_guard lock(self->producersMutex_);
        for (auto& thread : self->producers_) {
          if (thread.joinable()) thread.join();
        }
      }
      // Closed before the handler runs, so the caller hears of the stop, or of the configured stop
      // error, when no more output calls can come.
      self->routes_.close();
      handler(knobs.stopError);
    });
  }

 private:
  void startProducers() {
    std::lock_guard lock(producersMutex_);
    // Checked under producersMutex_, which settles a race with stopCapture(): either the halt is
    // seen here and no thread starts, or the stop waits for the lock and then joins the new
    // threads.
    if (isHalted()) return;  // stopped before the start completed
    if (routes_.has(StreamOutputType::screen)) producers_.emplace_back([this] { produceScreen(); });
    if (routes_.has(StreamOutputType::audio) && configuration_.capturesAudio) {
      producers_.emplace_back([this] { produceAudio(); });
    }
  }

  void halt() {
    {
      // Setting the flag under the mutex means a producer about to wait cannot miss the wake-up.
      // Nothing clears the flag, so a halted stream produces nothing if started again. This does
      // not join, as produceScreen() calls it from its own thread.
      std::lock_guard lock(haltMutex_);
      halted_ = true;
    }
    haltChanged_.notify_all();
  }

  bool isHalted() {
    std::lock_guard lock(haltMutex_);
    return halted_;
  }

  // Sleeps until `deadline`; false when the stream was halted first.
  bool sleepUntil(Clock::time_point deadline) {
    std::unique_lock lock(haltMutex_);
    // wait_until returns the predicate's value, true once halted, hence the negation. A deadline
    // already past still checks the flag, so a producer running late can be stopped.
    return !haltChanged_.wait_until(lock, deadline, [this] { return halted_; });
  }

  void produceScreen() {
    // A picture size that the test picture cannot be painted at gives no pictures at all.
    if (!paintableSize(configuration_.width, configuration_.height)) return;
    const auto width = static_cast<std::int32_t>(configuration_.width);
    const auto height = static_cast<std::int32_t>(configuration_.height);
    auto pool = base::makeSurfacePool(
        width, height, static_cast<std::size_t>(std::max(configuration_.queueDepth, 1)));
    const auto& interval = configuration_.minimumFrameInterval;
    // The interval is value / timescale seconds: 1 / 60 gives about 16.7 ms. A timescale below 1
    // counts as 1, which avoids dividing by zero.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(interval.value) / std::max(interval.timescale, 1)));
    const auto& knobs = scenario_->stream;
    const TestPictures pictures(knobs.picture, width, height);
    std::int64_t index = 0;  // pictures delivered so far
    std::optional<std::int64_t> lastComplete;
    // Deadlines advance by whole periods from the start, so painting time does not add up to
    // drift. A tick skipped for want of a surface moves the deadline but not the index, so picture
    // numbers stay consecutive.
    for (auto deadline = Clock::now();; deadline += period) {
      if (!sleepUntil(deadline)) return;
      std::shared_ptr<base::Surface> surface = pool.acquire();
      if (!surface) continue;  // the program still holds every picture: skip this one
      // A surface's sequence is its picture's index plus one. One last painted with picture 4
      // carries 5 and gives 4 here; a sequence of 0 gives -1, which paint() takes as nothing
      // painted yet.
      const auto previous = static_cast<std::int64_t>(surface->sequence) - 1;
      pictures.paint(surface->pixels.data(), surface->bytesPerRow, index, previous);
      surface->sequence = static_cast<std::uint64_t>(index) + 1;

      auto sample = std::make_shared<SampleBuffer>();
      PictureInfo info;
      // With two statuses, pictures 0, 2 and 4 take the first and 1, 3 and 5 the second. The list
      // must not be empty, since its size is the divisor.
      info.status = knobs.statuses[static_cast<std::size_t>(index) % knobs.statuses.size()];
      // What changed since the last complete picture; the first one is all new.
      if (info.status == PictureStatus::complete) {
        info.sequence = static_cast<std::uint64_t>(index) + 1;
        // If pictures 0 and 2 are complete and 1 is not, picture 2 has sequence 3, names 1 as
        // changedSince, and lists the areas that differ between pictures 0 and 2.
        if (lastComplete) {
          info.changedSince = static_cast<std::uint64_t>(*lastComplete) + 1;
          info.changedAreas = pictures.changedAreas(*lastComplete, index);
        }
        lastComplete = index;
      }
      sample->setPictureInfo(std::move(info));
      // Read before the call below, because arguments are evaluated in no fixed order and the
      // surface is moved from there.
      const std::uint8_t* pixels = surface->pixels.data();
      const std::size_t stride = surface->bytesPerRow;
      sample->setImageBuffer(PixelBuffer(width, height, stride, pixels, std::move(surface)));
      routes_.deliver(StreamOutputType::screen, std::move(sample));
      ++index;
      // The index has just been raised, so it counts delivered pictures: with afterFrames 3 the
      // stream fails right after picture 2. The halt ends the audio producer as well.
      if (knobs.stopWithError && index == knobs.stopWithError->afterFrames) {
        // Told on the screen queue, after the samples already delivered, so that a test sees
        // the pictures before the error.
        halt();
        routes_.fail(knobs.stopWithError->error);
        return;
      }
    }
  }

  void produceAudio() {
    const auto& audio = scenario_->stream.audio;
    // The block length also sets the pace, at 48000 frames a second: 480 frames make a 10 ms
    // period, while 24 would make 0.5 ms and are held to 1 ms.
    const std::int64_t frames = std::max<std::int64_t>(audio.frames, 1);
    // Tiny test blocks still come no more often than once a millisecond.
    const auto period = std::max<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(frames) / 48000.0)),
        std::chrono::milliseconds(1));
    // Blocks come from a small pool, like a sound server's ring buffer: while the program holds
    // all of them (a slow reader), new sound is lost instead of piling up in the queue.
    using Block = std::vector<std::vector<float>>;
    base::RecyclingPool<Block> blocks(kAudioBlocksInFlight,
                                      [] { return std::make_unique<Block>(); });
    // Carried from block to block so that the tone continues without a jump. A skipped block does
    // not advance it.
    double phase = 0;
    for (auto deadline = Clock::now() + period;; deadline += period) {
      if (!sleepUntil(deadline)) return;
      std::shared_ptr<Block> block = blocks.acquire();
      if (!block) continue;
      std::vector<AudioBuffer> buffers;
      if (audio.buffers) {
        // The scenario's buffers never change, so a recycled block already holds them.
        if (block->empty()) {
          // An absent entry becomes an empty vector, so that block and scenario share the same
          // indices.
          for (const auto& source : *audio.buffers)
            block->push_back(source.value_or(Block::value_type{}));
        }
        const bool planar = audio.buffers->size() >= 2;
        for (std::size_t i = 0; i < audio.buffers->size(); ++i) {
          AudioBuffer buffer;
          buffer.numberChannels = planar ? 1 : audio.channels;
          if ((*audio.buffers)[i]) {
            buffer.data = (*block)[i].data();
            buffer.dataByteSize = static_cast<std::uint32_t>((*block)[i].size() * sizeof(float));
          }
          buffers.push_back(buffer);
        }
      } else {
        // A 440 Hz tone at half scale, the same on both channels.
        block->resize(1);
        std::vector<float>& tone = block->front();
        // Two interleaved floats per frame: 480 frames take 960 floats, or 3840 bytes.
        tone.resize(static_cast<std::size_t>(frames) * 2);
        for (std::int64_t i = 0; i < frames; ++i) {
          const auto value = static_cast<float>(0.5 * std::sin(phase));
          tone[static_cast<std::size_t>(i) * 2] = value;
          tone[static_cast<std::size_t>(i) * 2 + 1] = value;
          // Wrapping at a full turn keeps the phase small, so its precision does not fade in a
          // long run.
          phase = std::fmod(phase + 2 * std::numbers::pi * 440.0 / 48000.0, 2 * std::numbers::pi);
        }
        buffers.push_back(
            {2, static_cast<std::uint32_t>(tone.size() * sizeof(float)), tone.data()});
      }
      auto sample = std::make_shared<SampleBuffer>();
      // The buffers point into the block's vectors, so the block travels with the sample. Moving
      // the shared pointer leaves the floats where they are.
      sample->setAudio(frames, std::move(buffers), std::move(block));
      routes_.deliver(StreamOutputType::audio, std::move(sample));
    }
  }

  std::shared_ptr<const Scenario> scenario_;
  StreamConfiguration configuration_;
  StreamRoutes routes_;
  std::mutex haltMutex_;
  std::condition_variable haltChanged_;
  bool halted_ = false;
  // Guards producers_. It is separate from haltMutex_ because stopCapture() holds it while
  // joining, and a producer needs haltMutex_ to wake and see the flag; a single mutex would
  // deadlock.
  std::mutex producersMutex_;
  std::vector<std::thread> producers_;
};

}  // namespace

// Tasks and streams share ownership of the constant scenario, so they can outlive the service and
// read it from several threads without a lock.
SimulatedService::SimulatedService(Scenario scenario)
    : scenario_(std::make_shared<const Scenario>(std::move(scenario))) {}

// Both listing flags are ignored: the scenario's content is handed over as it stands. The delay
// also comes before an error.
void SimulatedService::getShareableContent(bool, bool, ContentHandler handler) {
  base::launchTask([scenario = scenario_, handler = std::move(handler)] {
    sleepMs(scenario->query.delayMs);
    if (scenario->query.hang) return;
    if (scenario->query.error) {
      handler(std::nullopt, scenario->query.error);
    } else {
      handler(scenario->content, std::nullopt);
    }
  });
}

std::shared_ptr<Stream> SimulatedService::makeStream(const ContentFilter& filter,
                                                     const StreamConfiguration& configuration,
                                                     StreamDelegate& delegate) {
  // The filter goes into the record and no further; it has no effect on what the stream paints.
  record(*scenario_, describe(filter, configuration));
  return std::make_shared<SimulatedStream>(scenario_, configuration, delegate);
}

PixelRect testPictureSquare(std::int32_t width, std::int32_t height, std::int64_t index) {
  // At 1920 x 1080 the side is 180 and there are 1741 positions: picture 248 stands at x 1736, and
  // picture 249 wraps to 1743 % 1741 = 2. The lower bounds and the clamps below keep the square
  // inside when a dimension is zero.
  const std::int32_t side = std::max(std::min(width, height) / 6, 1);
  const std::int64_t travel = std::max<std::int64_t>(width - side, 0) + 1;
  const auto x = static_cast<std::int32_t>((index * 7) % travel);
  const std::int32_t tall = std::min(side, height);
  return {x, (height - tall) / 2, std::min(side, width - x), tall};
}

void paintTestPicture(std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                      std::size_t bytesPerRow, std::int64_t index, std::int64_t previous) {
  if (width <= 0 || height <= 0) return;
  // 64-bit arithmetic throughout: x * 255 overflows 32 bits on wide pictures.
  const std::int64_t xSpan = std::max(width - 1, 1);
  const std::int64_t ySpan = std::max(height - 1, 1);
  // Colours depend on absolute coordinates, so a patch of gradient painted alone matches the same
  // patch of a full painting.
  const auto fill = [&](const PixelRect& r, bool square) {
    for (std::int64_t y = r.y; y < std::int64_t{r.y} + r.height; ++y) {
      std::uint8_t* row = pixels + static_cast<std::size_t>(y) * bytesPerRow;
      const auto green = static_cast<std::uint8_t>(y * 255 / ySpan);
      for (std::int64_t x = r.x; x < std::int64_t{r.x} + r.width; ++x) {
        std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
        p[0] = square ? 255 : static_cast<std::uint8_t>(x * 255 / xSpan);
        p[1] = square ? 255 : green;
        p[2] = square ? 255 : 96;
        p[3] = 255;
      }
    }
  };
  // The old square is erased before the new one is drawn. The two usually overlap, so the other
  // order would wipe out part of the new square.
  fill(previous < 0 ? PixelRect{0, 0, width, height} : testPictureSquare(width, height, previous),
       false);
  fill(testPictureSquare(width, height, index), true);
}

}  // namespace sharecap::platform::sim
