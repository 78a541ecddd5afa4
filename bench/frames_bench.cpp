// The hot paths of a capture: a 1080p screen picture through the Sharer's video path against a
// bare tjCompress2 call with the same settings, and the audio conversion.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/audio_frames.h"
#include "capture/sharer.h"
#include "null_capture.h"
#include "ppm_picture.h"

namespace {

using namespace sharecap;

using testing::BgraPicture;

// The benchmark picture, a binary PPM, expanded to BGRA.
const BgraPicture& screenPicture() {
  static const BgraPicture picture = [] {
    auto loaded = testing::loadPpmAsBgra(SHARECAP_BENCH_PICTURE);
    if (!loaded) throw std::runtime_error("cannot read " + std::string(SHARECAP_BENCH_PICTURE));
    return *loaded;
  }();
  return picture;
}

// Frames go to descriptor 1; during the benchmark that is /dev/null.
class StdoutToNull {
 public:
  StdoutToNull() : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~StdoutToNull() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// The picture moved right by one pixel (the first column repeated): it differs from the
// picture in every band, so alternating the two is full motion.
BgraPicture shiftedByOnePixel(const BgraPicture& picture) {
  BgraPicture shifted = picture;
  shifted.pixels = std::make_shared<std::vector<std::uint8_t>>(*picture.pixels);
  const std::size_t stride = static_cast<std::size_t>(picture.width) * 4;
  for (int y = 0; y < picture.height; ++y) {
    std::uint8_t* row = shifted.pixels->data() + static_cast<std::size_t>(y) * stride;
    std::memmove(row + 4, row, stride - 4);
  }
  return shifted;
}

platform::SampleBuffer sampleOf(const BgraPicture& picture) {
  platform::SampleBuffer sample;
  platform::PictureInfo info;
  info.status = platform::PictureStatus::complete;
  sample.setPictureInfo(std::move(info));
  sample.setImageBuffer(platform::PixelBuffer(picture.width, picture.height,
                                              static_cast<std::size_t>(picture.width) * 4,
                                              picture.pixels->data(), picture.pixels));
  return sample;
}

// Full motion: two pictures that differ in every band, alternating, without changed areas (the
// encoder compares each band with the previous picture's and encodes every one).
void BM_VideoPath(benchmark::State& state) {
  const BgraPicture& picture = screenPicture();
  const BgraPicture other = shiftedByOnePixel(picture);
  testing::NullCaptureService service;
  testing::NullStream stream;
  capture::Sharer sharer(service);
  const platform::SampleBuffer samples[2] = {sampleOf(picture), sampleOf(other)};
  StdoutToNull quiet;
  // The Sharer drops every sample until its stream has started.
  if (sharer.start("display", 1, 30, picture.width, false)) {
    state.SkipWithError("the null service's stream did not start");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    sharer.didOutputSampleBuffer(stream, samples[i++ % 2], platform::StreamOutputType::screen);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareTjCompress2(benchmark::State& state) {
  const BgraPicture& picture = screenPicture();
  tjhandle handle = tjInitCompress();
  const unsigned long capacity = tjBufSize(picture.width, picture.height, TJSAMP_420);
  unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
  std::size_t bytes = 0;
  for (auto _ : state) {
    unsigned char* out = buffer;
    unsigned long size = capacity;
    tjCompress2(handle, picture.pixels->data(), picture.width, picture.width * 4, picture.height,
                TJPF_BGRA, &out, &size, TJSAMP_420, 70, TJFLAG_NOREALLOC);
    bytes = size;
    benchmark::DoNotOptimize(out);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
  tjFree(buffer);
  tjDestroy(handle);
}

void BM_AudioConversion(benchmark::State& state) {
  const auto frames = static_cast<std::int64_t>(state.range(0));
  const auto channels = static_cast<std::uint32_t>(state.range(1));
  // channels 0 stands for two planar buffers of one channel each.
  const std::size_t perBuffer = static_cast<std::size_t>(frames) * std::max(channels, 1u);
  auto samples = std::make_shared<std::vector<float>>(perBuffer);
  for (std::size_t i = 0; i < samples->size(); ++i)
    (*samples)[i] = static_cast<float>(i % 200) / 100 - 1;
  platform::SampleBuffer sample;
  std::vector<platform::AudioBuffer> buffers;
  if (channels == 0) {  // planar stereo
    auto right = std::make_shared<std::vector<float>>(*samples);
    buffers = {{1, static_cast<std::uint32_t>(samples->size() * 4), samples->data()},
               {1, static_cast<std::uint32_t>(right->size() * 4), right->data()}};
    sample.setAudio(
        frames, buffers,
        std::make_shared<std::pair<decltype(samples), decltype(right)>>(samples, right));
  } else {
    buffers = {{channels, static_cast<std::uint32_t>(samples->size() * 4), samples->data()}};
    sample.setAudio(frames, buffers, samples);
  }
  std::vector<std::uint8_t> payload;
  for (auto _ : state) {
    capture::makePcm(sample, payload);
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetItemsProcessed(state.iterations() * frames * 2);  // 16-bit samples written
}

}  // namespace

// The Sharer encodes with worker threads: the CPU column is the whole process's.
BENCHMARK(BM_VideoPath)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BareTjCompress2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AudioConversion)
    ->ArgNames({"frames", "channels"})
    ->Args({480, 2})
    ->Args({480, 1})
    ->Args({480, 0})
    ->Args({4800, 2});

BENCHMARK_MAIN();
