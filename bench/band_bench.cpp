// The band encoder against the bare tjCompress2 of frames_bench.cpp (same picture, same
// settings): CPU per picture when part of it changed, wall time with the worker threads, and a
// 3840 x 2160 picture paced at 30 pictures per second.
#include <benchmark/benchmark.h>
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/band_jpeg_encoder.h"
#include "ppm_picture.h"

namespace {

using namespace sharecap;
using capture::BandJpegEncoder;
using platform::PixelBuffer;
using platform::PixelRect;
using testing::BgraPicture;

const BgraPicture& benchPicture() {
  static const BgraPicture picture = [] {
    auto loaded = testing::loadPpmAsBgra(SHARECAP_BENCH_PICTURE);
    if (!loaded) throw std::runtime_error("cannot read " + std::string(SHARECAP_BENCH_PICTURE));
    return *loaded;
  }();
  return picture;
}

PixelBuffer bufferOf(const BgraPicture& picture) {
  return PixelBuffer(picture.width, picture.height, static_cast<std::size_t>(picture.width) * 4,
                     picture.pixels->data(), picture.pixels);
}

// The benchmark picture tiled `across` x `down` times, shifted by `shift` pixels to the right so
// that two shifts make two different pictures of the same size.
BgraPicture tiled(const BgraPicture& tile, int across, int down, int shift) {
  BgraPicture picture;
  picture.width = tile.width * across;
  picture.height = tile.height * down;
  picture.pixels = std::make_shared<std::vector<std::uint8_t>>(
      static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 4);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const int tx = (x + shift) % tile.width;
      const int ty = y % tile.height;
      std::copy_n(&(*tile.pixels)[(static_cast<std::size_t>(ty) * tile.width + tx) * 4], 4,
                  &(*picture.pixels)[(static_cast<std::size_t>(y) * picture.width + x) * 4]);
    }
  }
  return picture;
}

int threadsArg(std::int64_t arg) {
  return arg == 0 ? BandJpegEncoder::defaultBandThreads() : static_cast<int>(arg);
}

// The changed area of a picture for a percentage of changed rows: 0 is a mouse cursor
// (16 x 24 pixels), 100 the whole picture, anything between is one strip of whole rows in the
// middle of the picture (a scrolled pane).
std::optional<std::vector<PixelRect>> changedArea(int width, int height, std::int64_t percent) {
  if (percent >= 100) return std::vector<PixelRect>{{0, 0, width, height}};
  if (percent <= 0) return std::vector<PixelRect>{{width / 3, height / 3, 16, 24}};
  const int rows = static_cast<int>(std::int64_t{height} * percent / 100);
  return std::vector<PixelRect>{{0, (height - rows) / 2, width, rows}};
}

// One 1080p picture after the previous one, with `changed` percent of its rows changed, on
// `threads` encoding threads (0: the machine's default) and bands of `bandRows` rows. CPU time
// is the whole process's, workers included.
void BM_BandEncode(benchmark::State& state) {
  const BgraPicture& picture = benchPicture();
  const std::int64_t percent = state.range(0);
  BandJpegEncoder encoder(threadsArg(state.range(1)), static_cast<int>(state.range(2)));
  const PixelBuffer buffer = bufferOf(picture);
  const auto changed = changedArea(picture.width, picture.height, percent);
  encoder.encode(buffer, capture::ColorSpace::sRGB, 0.7, std::nullopt);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto jpeg = encoder.encode(buffer, capture::ColorSpace::sRGB, 0.7, changed);
    bytes = jpeg.size();
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  state.counters["bands_encoded"] = encoder.bandsEncodedLastTime();
  state.counters["threads"] = encoder.threads();
  state.SetItemsProcessed(state.iterations());
}

// 3840 x 2160 pictures paced at 30 per second for 3 s, every picture different from the last
// (every band encoded), on `threads` encoding threads. A picture is late when its encode ends
// after the next picture's deadline; the time reported is the slowest picture's.
void BM_Band4kAt30fps(benchmark::State& state) {
  const BgraPicture& tile = benchPicture();
  const BgraPicture pictures[2] = {tiled(tile, 2, 2, 0), tiled(tile, 2, 2, 7)};
  BandJpegEncoder encoder(threadsArg(state.range(0)));
  constexpr int kPictures = 90;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / 30);
  for (auto _ : state) {
    int late = 0;
    std::chrono::nanoseconds slowest{0};
    std::chrono::nanoseconds total{0};
    auto deadline = std::chrono::steady_clock::now();
    for (int i = 0; i < kPictures; ++i) {
      std::this_thread::sleep_until(deadline);
      const auto begin = std::chrono::steady_clock::now();
      const auto jpeg =
          encoder.encode(bufferOf(pictures[i % 2]), capture::ColorSpace::sRGB, 0.7, std::nullopt);
      benchmark::DoNotOptimize(jpeg.data());
      const auto end = std::chrono::steady_clock::now();
      deadline += period;
      if (end > deadline) ++late;
      slowest =
          std::max(slowest, std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin));
      total += end - begin;
    }
    state.SetIterationTime(std::chrono::duration<double>(slowest).count());
    state.counters["late"] = late;
    state.counters["mean_ms"] =
        std::chrono::duration<double, std::milli>(total).count() / kPictures;
    state.counters["threads"] = encoder.threads();
  }
}

// Pictures without changed areas, as a compositor that attaches no damage delivers them: the
// encoder finds the changed bands by comparing each band with its copy of the previous picture.
// `motion` 0 is typing (two pictures that differ in one 8 x 14 glyph, alternating), 1 is full
// motion (two pictures shifted against each other, alternating: every band differs).
void BM_FoundByComparison(benchmark::State& state) {
  const BgraPicture& tile = benchPicture();
  BgraPicture pictures[2] = {tiled(tile, 1, 1, 0), tiled(tile, 1, 1, state.range(0) ? 7 : 0)};
  if (state.range(0) == 0) {
    const std::size_t stride = static_cast<std::size_t>(tile.width) * 4;
    for (int y = 560; y < 574; ++y) {
      std::fill_n(pictures[1].pixels->data() + y * stride + 400 * 4, 8 * 4, std::uint8_t{0x20});
    }
  }
  BandJpegEncoder encoder(threadsArg(state.range(1)));
  std::size_t i = 0;
  encoder.encode(bufferOf(pictures[1]), capture::ColorSpace::sRGB, 0.7, std::nullopt);
  for (auto _ : state) {
    const auto jpeg =
        encoder.encode(bufferOf(pictures[i++ % 2]), capture::ColorSpace::sRGB, 0.7, std::nullopt);
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["bands_encoded"] = encoder.bandsEncodedLastTime();
  state.counters["threads"] = encoder.threads();
}

// The picture scrolled up by `rows` rows (wrapping round), as a scrolling screen shows it.
void scrolled(const BgraPicture& picture, int rows, std::uint8_t* into) {
  const std::size_t stride = static_cast<std::size_t>(picture.width) * 4;
  const auto top = static_cast<std::size_t>(rows % picture.height);
  const std::size_t height = static_cast<std::size_t>(picture.height);
  std::memcpy(into, picture.pixels->data() + top * stride, (height - top) * stride);
  std::memcpy(into + (height - top) * stride, picture.pixels->data(), top * stride);
}

// Another thread that writes pictures on request, as the X server writes a grab into the shared
// memory that the capture then reads.
class PictureWriter {
 public:
  explicit PictureWriter(const BgraPicture& picture)
      : picture_(picture), thread_([this] { run(); }) {}
  ~PictureWriter() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // The writer's CPU seconds so far.
  double seconds() {
    std::lock_guard lock(mutex_);
    return seconds_;
  }
  // Writes the picture scrolled by `rows` into `into` and returns when it is written.
  void write(int rows, std::uint8_t* into) {
    std::unique_lock lock(mutex_);
    rows_ = rows;
    into_ = into;
    wake_.notify_all();
    wake_.wait(lock, [this] { return into_ == nullptr; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return ending_ || into_ != nullptr; });
      if (ending_) return;
      scrolled(picture_, rows_, into_);
      timespec now{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      seconds_ = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
      into_ = nullptr;
      wake_.notify_all();
    }
  }
  const BgraPicture& picture_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  double seconds_ = 0;
  int rows_ = 0;
  std::uint8_t* into_ = nullptr;
  std::thread thread_;
};

// The bare tjCompress2 of a scrolling screen (BGRA, 4:2:0, quality 70, preallocated output, one
// handle), the floor of a capture of it, by where the pictures come from: `source` 0 is one
// buffer encoded again and again (so it stays in the caches), 1 a fresh picture (scrolled by 4
// more rows) before each encode, written by another thread into one of two buffers as a grab is
// (not timed; `copy_ms` is that thread's CPU per picture), 2 a ring of 16 pictures made
// beforehand (128 MB, so each is read from memory), 3 fresh pictures as 1 at a capture's pace of
// 30 a second: after a picture is written the encode waits for its 1/30 s slot (not timed), so
// that, as in a capture, the processor has been idle for the rest of the slot before each encode
// and the encoder's caches have been left to others. `width` 1920 is the 1080p benchmark
// picture, 3840 that picture tiled 2 x 2.
void BM_BareEncodeOf(benchmark::State& state) {
  static const BgraPicture picture4k = tiled(benchPicture(), 2, 2, 0);
  const BgraPicture& picture = state.range(1) == 3840 ? picture4k : benchPicture();
  const std::size_t size = picture.pixels->size();
  const int source = static_cast<int>(state.range(0));
  const bool paced = source == 3;
  std::vector<std::vector<std::uint8_t>> buffers(source == 2   ? 16
                                                 : source == 1 ? 2
                                                               : 1,
                                                 std::vector<std::uint8_t>(size));
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    scrolled(picture, static_cast<int>(4 * i), buffers[i].data());
  }
  std::optional<PictureWriter> writer;
  if (source == 1 || paced) writer.emplace(picture);
  const auto slot = std::chrono::nanoseconds(1'000'000'000 / 30);
  auto deadline = std::chrono::steady_clock::now();
  tjhandle handle = tjInitCompress();
  const unsigned long capacity = tjBufSize(picture.width, picture.height, TJSAMP_420);
  unsigned char* output = tjAlloc(static_cast<int>(capacity));
  std::size_t i = 0;
  const double writerBefore = writer ? writer->seconds() : 0;
  for (auto _ : state) {
    std::vector<std::uint8_t>& buffer = buffers[i % buffers.size()];
    if (writer) {
      state.PauseTiming();
      writer->write(static_cast<int>(4 * i), buffer.data());
      if (paced) {
        deadline = std::max(deadline + slot, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(deadline);
      }
      state.ResumeTiming();
    }
    unsigned char* out = output;
    unsigned long bytes = capacity;
    tjCompress2(handle, buffer.data(), picture.width, picture.width * 4, picture.height, TJPF_BGRA,
                &out, &bytes, TJSAMP_420, 70, TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(out);
    ++i;
  }
  if (writer && i > 0) {
    state.counters["copy_ms"] = 1000 * (writer->seconds() - writerBefore) / static_cast<double>(i);
  }
  tjFree(output);
  tjDestroy(handle);
}

}  // namespace

BENCHMARK(BM_BareEncodeOf)
    ->ArgNames({"source", "width"})
    ->ArgsProduct({{0, 1, 2, 3}, {1920}})
    ->Args({3, 3840})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_FoundByComparison)
    ->ArgNames({"motion", "threads"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Arguments: changed rows in percent, threads (0: the machine's default), band rows.
BENCHMARK(BM_BandEncode)
    ->ArgNames({"changed", "threads", "rows"})
    ->Args({0, 1, capture::kDefaultBandRows})
    ->Args({10, 1, capture::kDefaultBandRows})
    ->Args({100, 1, capture::kDefaultBandRows})
    ->Args({10, 0, capture::kDefaultBandRows})
    ->Args({100, 0, capture::kDefaultBandRows})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// The band height, measured: every row and a tenth of the rows changed, one thread.
BENCHMARK(BM_BandEncode)
    ->Name("BM_BandHeight")
    ->ArgNames({"changed", "threads", "rows"})
    ->ArgsProduct({{10, 100}, {1}, {16, 32, 64, 128, 2048}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Band4kAt30fps)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
