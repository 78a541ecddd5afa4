#include "capture/band_jpeg_encoder.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/dispatch.h"
#include "child_process.h"
#include "platform/sim/simulated_service.h"
#include "screen_picture.h"

namespace sharecap::capture {
namespace {

using namespace sharecap::platform;

// The band height the cases below are drawn for; the encoders are made with it.
constexpr int kBand = 32;

// A screen-like BGRA picture with padded rows: a gradient with pseudo-random "glyphs", so that
// every block has detail and a band encoded from the wrong picture shows.
class Picture {
 public:
  Picture(int width, int height, std::uint32_t seed)
      : width_(width),
        height_(height),
        stride_(static_cast<std::size_t>(width) * 4 + 12),
        pixels_(stride_ * static_cast<std::size_t>(height)) {
    paint({0, 0, width, height}, seed);
  }

  // Repaints a rectangle (clipped to the picture) with content made from `seed`.
  void paint(PixelRect rect, std::uint32_t seed) {
    std::uint32_t state = seed * 2654435761u + 1;
    for (int y = std::max(rect.y, 0); y < std::min(rect.y + rect.height, height_); ++y) {
      for (int x = std::max(rect.x, 0); x < std::min(rect.x + rect.width, width_); ++x) {
        state = state * 1664525u + 1013904223u;
        std::uint8_t* p =
            &pixels_[static_cast<std::size_t>(y) * stride_ + static_cast<std::size_t>(x) * 4];
        const bool glyph = (state >> 24) < 40;
        p[0] = static_cast<std::uint8_t>(glyph ? 20 : (x * 7 + seed * 13) & 0xFF);
        p[1] = static_cast<std::uint8_t>(glyph ? 20 : (y * 5 + seed * 29) & 0xFF);
        p[2] = static_cast<std::uint8_t>(glyph ? 30 : ((x ^ y) + seed) & 0xFF);
        p[3] = 255;
      }
    }
  }

  // The pixels lent for one call.
  PixelBuffer buffer() const {
    return PixelBuffer(width_, height_, stride_, pixels_.data(), nullptr);
  }
  // A copy of the pixels that the buffer keeps, as a backend's pooled surface.
  PixelBuffer snapshot() const {
    auto copy = std::make_shared<std::vector<std::uint8_t>>(pixels_);
    return PixelBuffer(width_, height_, stride_, copy->data(), copy);
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_;
  int height_;
  std::size_t stride_;
  std::vector<std::uint8_t> pixels_;
};

// The plain encode every band encoding must decode like: tjCompress2, BGRA, 4:2:0, quality 70.
std::vector<std::uint8_t> plainEncode(const PixelBuffer& picture) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle, picture.baseAddress(), picture.width(),
                             static_cast<int>(picture.bytesPerRow()), picture.height(), TJPF_BGRA,
                             &out, &size, TJSAMP_420, 70, 0);
  std::vector<std::uint8_t> jpeg;
  if (rc == 0) jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

// RGB pixels of a JPEG that must be `width` x `height` at 4:2:0; empty when it is not one.
std::vector<std::uint8_t> decode(std::span<const std::uint8_t> jpeg, int width, int height) {
  tjhandle handle = tjInitDecompress();
  int w = 0, h = 0, subsampling = -1, colorspace = -1;
  std::vector<std::uint8_t> rgb;
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &w, &h, &subsampling, &colorspace) ==
          0 &&
      w == width && h == height && subsampling == TJSAMP_420) {
    rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB,
                      0) != 0) {
      rgb.clear();
    }
  }
  tjDestroy(handle);
  return rgb;
}

int bandsOf(int height) { return (height + kBand - 1) / kBand; }
int bandsTouched(int y, int rows) { return (y + rows - 1) / kBand - y / kBand + 1; }

// One picture of a sequence: what is repainted (or a new size), what the caller reports as
// changed, and how many bands the encoder must encode afresh (-1: every band).
struct Step {
  std::vector<PixelRect> paint;
  std::optional<std::vector<PixelRect>> reported;
  int bandsEncoded = -1;
  int newWidth = 0;  // non-zero: a new picture of this size
  int newHeight = 0;
};

struct Case {
  const char* name;
  int width;
  int height;
  std::vector<Step> steps;
};

using Rects = std::vector<PixelRect>;

std::vector<Case> cases() {
  const Rects cursor{{500, 300, 16, 24}};
  return {
      {"first picture", 1920, 1080, {{{}, std::nullopt, -1}}},
      {"first picture with nothing reported", 640, 360, {{{}, Rects{}, -1}}},
      {"nothing changed but the cursor",
       1920,
       1080,
       {{{}, std::nullopt, -1}, {cursor, cursor, bandsTouched(300, 24)}}},
      {"one row", 1920, 1080, {{}, {{{0, 700, 1920, 1}}, Rects{{0, 700, 1920, 1}}, 1}}},
      {"the last partial band",
       1920,
       1080,
       {{}, {{{100, 1075, 50, 5}}, Rects{{100, 1075, 50, 5}}, 1}}},
      {"every band",
       1920,
       1080,
       {{}, {{{0, 0, 1920, 1080}}, Rects{{0, 0, 1920, 1080}}, bandsOf(1080)}}},
      {"height not a multiple of 16", 200, 37, {{}, {{{3, 33, 10, 4}}, Rects{{3, 33, 10, 4}}, 1}}},
      {"width not a multiple of 16", 30, 100, {{}, {{{25, 0, 5, 10}}, Rects{{25, 0, 5, 10}}, 1}}},
      {"tiny 2x2", 2, 2, {{}, {{{0, 0, 2, 2}}, Rects{{1, 1, 1, 1}}, 1}, {{}, Rects{}, 0}}},
      {"tiny 4x2", 4, 2, {{}, {{{0, 0, 4, 2}}, Rects{{0, 0, 4, 2}}, 1}, {{}, Rects{}, 0}}},
      {"nothing reported, nothing changed", 640, 360, {{}, {{}, Rects{}, 0}}},
      {"changes unknown after a cached picture are found by comparison",
       640,
       360,
       {{}, {{{0, 40, 640, 8}}, Rects{{0, 40, 640, 8}}, 1}, {{{9, 9, 9, 9}}, std::nullopt, 1}}},
      {"no list ever: every change is found by comparison",
       1920,
       1080,
       {{},
        {{{0, 700, 1920, 1}}, std::nullopt, 1},
        {{{300, 10, 5, 5}, {1800, 1070, 20, 10}}, std::nullopt, 2},
        {{{1919, kBand - 1, 1, 1}}, std::nullopt, 1},  // the last pixel of a band
        {{{0, 0, 1920, 1080}}, std::nullopt, bandsOf(1080)},
        {{}, std::nullopt, 0}}},
      {"a change that came with a list is not found again by comparison",
       640,
       360,
       {{},
        {{{0, 100, 640, 8}}, Rects{{0, 100, 640, 8}}, 1},
        {{{0, 200, 10, 10}}, std::nullopt, 1},
        {{{5, 5, 5, 5}}, Rects{{0, 0, 640, 360}}, bandsOf(360)},
        {{{5, 300, 5, 5}}, std::nullopt, 1}}},
      {"lists first, then none: the first picture without one is encoded whole",
       640,
       360,
       {{{}, Rects{}, -1}, {{{9, 9, 9, 9}}, std::nullopt, -1}, {{{9, 99, 9, 9}}, std::nullopt, 1}}},
      {"comparison after a new size",
       320,
       96,
       {{}, {{}, std::nullopt, -1, 96, 320}, {{{0, 50, 3, 3}}, std::nullopt, 1}}},
      {"the changed area moves between pictures",
       1920,
       1080,
       {{},
        {{{0, 0, 200, 20}}, Rects{{0, 0, 200, 20}}, 1},
        {{{0, 500, 1920, 40}}, Rects{{0, 500, 1920, 40}}, bandsTouched(500, 40)},
        {{{300, 10, 5, 5}, {1800, 1070, 20, 10}},
         Rects{{300, 10, 5, 5}, {1800, 1070, 20, 10}},
         2}}},
      {"areas partly or wholly outside the picture",
       1920,
       1080,
       {{},
        {{{0, 1060, 1920, 20}},
         Rects{{-50, 1060, 5000, 500}, {-10, -10, 5, 5}, {0, 0, 0, 100}, {2000, 0, 10, 10}},
         bandsTouched(1060, 20)}}},
      {"a new size drops the cached bands",
       320,
       96,
       {{}, {{}, Rects{}, -1, 96, 320}, {{}, Rects{}, -1, 96, 322}}},
  };
}

// Every picture of every case decodes to the pixels of a plain encode of that picture, with the
// caller alone and with workers, from lent pixels (which the encoder copies to compare the next
// picture with) and from kept ones (which it holds).
TEST(BandJpegEncoder, DecodesLikeAPlainEncodeOfEachPicture) {
  for (const auto& [threads, kept] : {std::pair{1, false}, {3, false}, {1, true}}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads) +
                   (kept ? ", kept pixels" : ", lent pixels"));
      BandJpegEncoder encoder(threads, kBand);
      ASSERT_EQ(encoder.threads(), threads);
      Picture picture(c.width, c.height, 1);
      std::uint32_t seed = 2;
      for (std::size_t s = 0; s < c.steps.size(); ++s) {
        SCOPED_TRACE("picture " + std::to_string(s));
        const Step& step = c.steps[s];
        if (step.newWidth != 0) picture = Picture(step.newWidth, step.newHeight, seed++);
        for (const PixelRect& rect : step.paint) picture.paint(rect, seed++);
        const auto jpeg = encoder.encode(kept ? picture.snapshot() : picture.buffer(),
                                         ColorSpace::sRGB, 0.7, step.reported);
        ASSERT_FALSE(jpeg.empty());
        const auto expected =
            decode(plainEncode(picture.buffer()), picture.width(), picture.height());
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(decode(jpeg, picture.width(), picture.height()) == expected);
        EXPECT_EQ(encoder.bandsEncodedLastTime(),
                  step.bandsEncoded < 0 ? bandsOf(picture.height()) : step.bandsEncoded);
      }
    }
  }
}

// With the pictures' pace known, a picture takes only the threads it needs to be encoded in
// time, and decodes the same on any number of them; without it every thread takes a share.
TEST(BandJpegEncoder, TakesOnlyTheThreadsThePicturesPaceNeeds) {
  BandJpegEncoder encoder(3, kBand);
  Picture picture(640, 480, 1);
  const std::optional<std::vector<PixelRect>> everything = Rects{{0, 0, 640, 480}};
  struct Step {
    const char* name;
    std::chrono::nanoseconds interval;
    int threads;
  };
  std::uint32_t seed = 2;
  for (const Step& step :
       {Step{"no pace", {}, 3}, Step{"a second between pictures", std::chrono::seconds(1), 1},
        Step{"a nanosecond between pictures", std::chrono::nanoseconds(1), 3},
        Step{"the pace forgotten", {}, 3}}) {
    SCOPED_TRACE(step.name);
    encoder.setPictureInterval(step.interval);
    picture.paint({0, 0, 640, 480}, seed++);
    const auto jpeg = encoder.encode(picture.buffer(), ColorSpace::sRGB, 0.7, everything);
    ASSERT_FALSE(jpeg.empty());
    EXPECT_EQ(encoder.threadsUsedLastTime(), step.threads);
    EXPECT_EQ(encoder.bandsEncodedLastTime(), bandsOf(480));
    EXPECT_TRUE(decode(jpeg, 640, 480) == decode(plainEncode(picture.buffer()), 640, 480));
  }
  encoder.encode(picture.buffer(), ColorSpace::sRGB, 0.7, Rects{});
  EXPECT_EQ(encoder.threadsUsedLastTime(), 0);
}

// A stream's picture under the change-tracking contract: what is repainted, whether it reaches
// the encoder (a dropped or replaced one does not), its number, and the picture its reported
// areas, only what this step repainted, count from. Areas that do not count from the picture
// encoded last lie about the rows changed in between, and must be set aside.
struct NumberedStep {
  PixelRect paint;
  bool encoded;
  std::uint64_t sequence;
  std::uint64_t since;  // 0: no areas
  int bandsEncoded;     // when the areas are trusted; -1: not checked
};

TEST(BandJpegEncoder, AreasThatDoNotCountFromThePictureEncodedLastAreSetAside) {
  constexpr int kWidth = 320;
  constexpr int kHeight = 6 * kBand;
  const PixelRect all{0, 0, kWidth, kHeight};
  const PixelRect band0{0, 2, kWidth, 10};
  const PixelRect band3{40, 3 * kBand + 4, 20, 8};
  const PixelRect band5{0, 5 * kBand, 8, 8};
  const struct {
    const char* name;
    std::vector<NumberedStep> steps;
  } cases[] = {
      {"the chain holds: areas are trusted",
       {{all, true, 1, 0, -1}, {band0, true, 2, 1, 1}, {band3, true, 3, 2, 1}}},
      {"a picture dropped on the way",
       {{all, true, 1, 0, -1}, {band0, false, 2, 1, 0}, {band3, true, 3, 2, -1}}},
      {"a picture replaced while it waited, then the chain again",
       {{all, true, 7, 0, -1},
        {band0, false, 8, 7, 0},
        {band3, true, 9, 8, -1},
        {band5, true, 10, 9, 1}}},
      {"areas counted from a picture long gone",
       {{all, true, 1, 0, -1}, {band0, true, 2, 1, 1}, {band3, true, 3, 1, -1}}},
      {"areas counted from no picture", {{all, true, 1, 0, -1}, {band3, true, 2, 0, -1}}},
      {"a stream that starts again from 1",
       {{all, true, 1, 0, -1},
        {band0, true, 2, 1, 1},
        {band3, true, 1, 0, -1},
        {band5, true, 2, 1, 1}}},
  };
  for (const bool kept : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kept ? ", kept pixels" : ", lent pixels"));
      BandJpegEncoder encoder(1, kBand);
      Picture picture(kWidth, kHeight, 1);
      std::uint32_t seed = 2;
      for (std::size_t s = 0; s < c.steps.size(); ++s) {
        SCOPED_TRACE("picture " + std::to_string(s));
        const NumberedStep& step = c.steps[s];
        picture.paint(step.paint, seed++);
        if (!step.encoded) continue;
        PictureInfo info;
        info.status = PictureStatus::complete;
        info.sequence = step.sequence;
        info.changedSince = step.since;
        info.changedAreas = std::vector<PixelRect>{step.paint};
        const auto jpeg = encoder.encode(kept ? picture.snapshot() : picture.buffer(),
                                         ColorSpace::sRGB, 0.7, info);
        ASSERT_FALSE(jpeg.empty());
        const auto expected = decode(plainEncode(picture.buffer()), kWidth, kHeight);
        EXPECT_TRUE(decode(jpeg, kWidth, kHeight) == expected);
        // Trusted areas alone say which bands are encoded; set aside, they give way to a
        // comparison with the picture the encoder keeps from then on.
        if (step.bandsEncoded >= 0) {
          EXPECT_EQ(encoder.bandsEncodedLastTime(), step.bandsEncoded);
        }
      }
    }
  }
}

// The markers of a whole-picture JPEG and its scan cut at the restart markers.
struct Parsed {
  int width = 0;
  int height = 0;
  std::vector<int> sampling;  // per component, horizontal * 16 + vertical
  int restartInterval = -1;
  std::vector<int> restarts;  // the restart numbers in scan order
  std::vector<std::vector<std::uint8_t>> segments;
  bool endsWithEoi = false;
};

Parsed parse(std::span<const std::uint8_t> jpeg) {
  Parsed parsed;
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const int marker = jpeg[at + 1];
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    const std::uint8_t* body = &jpeg[at + 4];
    if (marker == 0xC0) {
      parsed.height = (body[1] << 8) | body[2];
      parsed.width = (body[3] << 8) | body[4];
      for (int c = 0; c < body[5]; ++c) parsed.sampling.push_back(body[6 + c * 3 + 1]);
    } else if (marker == 0xDD) {
      parsed.restartInterval = (body[0] << 8) | body[1];
    }
    at += 2 + length;
    if (marker == 0xDA) break;
  }
  std::vector<std::uint8_t> segment;
  for (; at + 1 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xFF && jpeg[at + 1] != 0x00) {
      parsed.segments.push_back(segment);
      segment.clear();
      if (jpeg[at + 1] >= 0xD0 && jpeg[at + 1] <= 0xD7) {
        parsed.restarts.push_back(jpeg[at + 1] - 0xD0);
        ++at;
        continue;
      }
      parsed.endsWithEoi = jpeg[at + 1] == 0xD9 && at + 2 == jpeg.size();
      break;
    }
    segment.push_back(jpeg[at]);
  }
  return parsed;
}

// One baseline 4:2:0 header with a restart interval of one band's MCUs; the bands, cached or
// new, are numbered RST0 to RST7 and round again by their place; a cached band's bytes are the
// ones it had before.
TEST(BandJpegEncoder, NumbersTheRestartsByTheBandsPlaceAcrossCachedAndNewBands) {
  Picture picture(1920, 1080, 1);
  BandJpegEncoder encoder(2, kBand);
  const auto firstJpeg = encoder.encode(picture.buffer(), ColorSpace::sRGB, 0.7, std::nullopt);
  const Parsed first = parse(firstJpeg);
  // Band 0 (whose run carries the header) and band 3, with cached bands around both.
  const Rects changes{{0, 3 * kBand + 5, 1920, 2}, {40, 2, 8, 8}};
  for (const PixelRect& change : changes) picture.paint(change, 9);
  const Parsed second = parse(encoder.encode(picture.buffer(), ColorSpace::sRGB, 0.7, changes));
  ASSERT_EQ(encoder.bandsEncodedLastTime(), 2);

  const int bands = bandsOf(1080);
  for (const Parsed* parsed : {&first, &second}) {
    EXPECT_EQ(parsed->width, 1920);
    EXPECT_EQ(parsed->height, 1080);
    EXPECT_EQ(parsed->sampling, (std::vector<int>{0x22, 0x11, 0x11}));
    EXPECT_EQ(parsed->restartInterval, 1920 / 16 * (kBand / 16));
    ASSERT_EQ(parsed->restarts.size(), static_cast<std::size_t>(bands - 1));
    for (int i = 0; i < bands - 1; ++i) EXPECT_EQ(parsed->restarts[i], i % 8) << "band " << i;
    EXPECT_TRUE(parsed->endsWithEoi);
    ASSERT_EQ(parsed->segments.size(), static_cast<std::size_t>(bands));
  }
  for (int i = 0; i < bands; ++i) {
    if (i == 0 || i == 3) {
      EXPECT_NE(first.segments[i], second.segments[i]);
    } else {
      EXPECT_EQ(first.segments[i], second.segments[i]) << "band " << i;
    }
  }
}

TEST(BandJpegEncoder, RejectsWhatItCannotReadAndThenEncodesEveryBand) {
  BandJpegEncoder encoder(1, kBand);
  std::vector<std::uint8_t> pixels(16);
  EXPECT_TRUE(
      encoder
          .encode(PixelBuffer(0, 0, 0, pixels.data(), nullptr), ColorSpace::sRGB, 0.7, std::nullopt)
          .empty());
  EXPECT_TRUE(
      encoder
          .encode(PixelBuffer(4, 1, 8, pixels.data(), nullptr), ColorSpace::sRGB, 0.7, std::nullopt)
          .empty());
  EXPECT_TRUE(
      encoder.encode(PixelBuffer(2, 2, 8, nullptr, nullptr), ColorSpace::sRGB, 0.7, std::nullopt)
          .empty());

  Picture picture(64, 64, 1);
  ASSERT_FALSE(encoder.encode(picture.buffer(), ColorSpace::sRGB, 0.7, std::nullopt).empty());
  encoder.forgetPrevious();
  picture.paint({0, 0, 64, 64}, 5);
  const auto jpeg = encoder.encode(picture.buffer(), ColorSpace::sRGB, 0.7, Rects{});
  EXPECT_EQ(encoder.bandsEncodedLastTime(), bandsOf(64));
  EXPECT_TRUE(decode(jpeg, 64, 64) == decode(plainEncode(picture.buffer()), 64, 64));
}

// A screen picture against its reference encoding by libjpeg-turbo's cjpeg, both made here.
TEST(BandJpegEncoder, DecodesLikeTheReferenceEncodingOfAScreenPicture) {
  const auto picture = testing::makeScreenPicture(1920, 1080);
  std::string why;
  const auto expected = testing::referenceJpeg(picture, why);
  ASSERT_TRUE(expected) << why;
  BandJpegEncoder encoder;
  const auto jpeg = encoder.encode(
      PixelBuffer(picture.width, picture.height, static_cast<std::size_t>(picture.width) * 4,
                  picture.pixels->data(), picture.pixels),
      ColorSpace::sRGB, 0.7, std::nullopt);
  EXPECT_TRUE(decode(jpeg, picture.width, picture.height) ==
              decode(*expected, picture.width, picture.height));
}

// The simulated service's pictures with the areas it says it painted, encoded as they arrive:
// each decodes like a plain encode of that picture, and most bands are reused.
class EncodingOutput final : public StreamOutput, public StreamDelegate {
 public:
  void didOutputSampleBuffer(Stream&, const SampleBuffer& sample, StreamOutputType type) override {
    const auto& info = sample.pictureInfo();
    const PixelBuffer* picture = sample.imageBuffer();
    if (type != StreamOutputType::screen || info.status != platform::PictureStatus::complete ||
        picture == nullptr) {
      return;
    }
    const auto jpeg = encoder_.encode(*picture, ColorSpace::sRGB, 0.7, info.changedAreas);
    const bool same =
        !jpeg.empty() && decode(jpeg, picture->width(), picture->height()) ==
                             decode(plainEncode(*picture), picture->width(), picture->height());
    std::lock_guard lock(mutex_);
    ++pictures_;
    mismatches_ += same ? 0 : 1;
    bandsEncoded_ += encoder_.bandsEncodedLastTime();
    bands_ += bandsOf(picture->height());
    arrived_.notify_all();
  }
  void didStopWithError(Stream&, const Error&) override {}

  bool waitFor(int pictures) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return pictures_ >= pictures; });
  }
  int mismatches() {
    std::lock_guard lock(mutex_);
    return mismatches_;
  }
  double encodedShare() {
    std::lock_guard lock(mutex_);
    return static_cast<double>(bandsEncoded_) / bands_;
  }

 private:
  BandJpegEncoder encoder_{2, kBand};
  std::mutex mutex_;
  std::condition_variable arrived_;
  int pictures_ = 0;
  int mismatches_ = 0;
  int bandsEncoded_ = 0;
  int bands_ = 0;
};

TEST(BandJpegEncoder, DecodesEachPictureOfTheSimulatedServiceLikeAPlainEncode) {
  StreamConfiguration configuration;
  configuration.width = 640;
  configuration.height = 360;
  configuration.minimumFrameInterval = {1, 60};
  configuration.queueDepth = 4;
  EncodingOutput output;
  base::SerialQueue queue("test.band");
  sim::SimulatedService service(sim::demoScenario(1));
  auto stream = service.makeStream(
      DisplayFilter{{1, 1920, 1080}, ApplicationRule::excluding, {}, {}}, configuration, output);
  ASSERT_FALSE(stream->addStreamOutput(output, StreamOutputType::screen, queue));
  ASSERT_FALSE(base::awaitCompletion<std::optional<Error>>(
      [&](std::function<void(std::optional<Error>)> done) { stream->startCapture(done); }));
  const bool arrived = output.waitFor(20);
  base::awaitCompletion<std::optional<Error>>(
      [&](std::function<void(std::optional<Error>)> done) { stream->stopCapture(done); });
  ASSERT_TRUE(arrived);
  EXPECT_EQ(output.mismatches(), 0);
  EXPECT_LT(output.encodedShare(), 0.5);
}

// Other decoders (stb_image, written apart from libjpeg; djpeg; FFmpeg's own JPEG decoder) give
// the same pixels for a band encoding with cached bands as for a plain encode of the same picture.
TEST(BandJpegEncoder, OtherDecodersSeeThePixelsOfAPlainEncode) {
  Picture picture(333, 250, 1);
  BandJpegEncoder encoder(2, kBand);
  encoder.encode(picture.buffer(), ColorSpace::sRGB, 0.7, std::nullopt);
  picture.paint({10, 100, 50, 30}, 4);
  const auto jpeg =
      encoder.encode(picture.buffer(), ColorSpace::sRGB, 0.7, Rects{{10, 100, 50, 30}});
  ASSERT_LT(encoder.bandsEncodedLastTime(), bandsOf(250));
  const auto plain = plainEncode(picture.buffer());
  testing::TempDir dir;
  const std::string bandPath = dir.write("band.jpg", std::string(jpeg.begin(), jpeg.end()));
  const std::string plainPath = dir.write("plain.jpg", std::string(plain.begin(), plain.end()));

  struct Decoder {
    const char* program;
    std::vector<std::string> arguments;  // the file's path follows them
  };
  const std::vector<Decoder> decoders{
      {"/usr/bin/djpeg", {"-ppm"}},
      {"/usr/bin/ffmpeg", {"-v", "error", "-i"}},
  };
  const auto stbDecode = [](std::span<const std::uint8_t> data) {
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &width,
                                            &height, &channels, 3);
    std::vector<std::uint8_t> rgb;
    if (pixels != nullptr && width == 333 && height == 250)
      rgb.assign(pixels, pixels + 333 * 250 * 3);
    stbi_image_free(pixels);
    return rgb;
  };
  const auto stbBand = stbDecode(jpeg);
  ASSERT_FALSE(stbBand.empty()) << stbi_failure_reason();
  EXPECT_TRUE(stbBand == stbDecode(plain)) << "stb_image";
  for (const Decoder& decoder : decoders) {
    if (access(decoder.program, X_OK) != 0) continue;
    SCOPED_TRACE(decoder.program);
    auto run = [&](const std::string& path) {
      std::vector<std::string> argv{decoder.program};
      argv.insert(argv.end(), decoder.arguments.begin(), decoder.arguments.end());
      argv.push_back(path);
      if (std::string(decoder.program) == "/usr/bin/ffmpeg") {
        argv.insert(argv.end(), {"-f", "rawvideo", "-"});
      }
      return testing::runProcess(argv, {}, {}, testing::milliseconds(30000));
    };
    const auto band = run(bandPath);
    const auto reference = run(plainPath);
    if (!reference.exited || reference.status != 0) continue;
    EXPECT_TRUE(band.exited && band.status == 0) << band.err;
    EXPECT_FALSE(band.out.empty());
    EXPECT_TRUE(band.out == reference.out);
  }
}

}  // namespace
}  // namespace sharecap::capture
