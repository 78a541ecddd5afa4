// The band encoder against the bare tjCompress2 of frames_bench.cpp (same picture, same
// settings): CPU per picture when part of it changed, wall time with the worker threads, and a
// 3840 x 2160 picture paced at 30 pictures per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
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

}  // namespace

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
