#include "capture/jpeg_encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <string>
#include <vector>

#include "screen_picture.h"

namespace sharecap::capture {
namespace {

using namespace sharecap::platform;

TEST(JpegQuality, MapsTheUnitScaleToPercent) {
  EXPECT_EQ(jpegQualityPercent(0.7), 70);
  EXPECT_EQ(jpegQualityPercent(1.0), 100);
  EXPECT_EQ(jpegQualityPercent(0.0), 1);
  EXPECT_EQ(jpegQualityPercent(2.0), 100);
}

TEST(JpegEncoder, EncodesPaddedRowsInPlaceAndReusesItsBuffer) {
  // 30 x 20 BGRA with 8 bytes of padding per row, painted pure red (B=0, G=0, R=255).
  const std::size_t stride = 30 * 4 + 8;
  std::vector<std::uint8_t> pixels(stride * 20, 0xEE);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 30; ++x) {
      std::uint8_t* p =
          &pixels[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
      p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
    }
  }
  const PixelBuffer picture(30, 20, stride, pixels.data(), nullptr);
  JpegEncoder encoder;
  const auto first = encoder.encode(picture, ColorSpace::sRGB, 0.7);
  ASSERT_FALSE(first.empty());
  const std::vector<std::uint8_t> jpeg(first.begin(), first.end());
  const auto second = encoder.encode(picture, ColorSpace::sRGB, 0.7);
  EXPECT_EQ(second.data(), first.data());
  EXPECT_EQ(std::vector<std::uint8_t>(second.begin(), second.end()), jpeg);

  tjhandle decoder = tjInitDecompress();
  std::vector<std::uint8_t> rgb(30 * 20 * 3);
  ASSERT_EQ(tjDecompress2(decoder, jpeg.data(), jpeg.size(), rgb.data(), 30, 0, 20, TJPF_RGB, 0),
            0);
  tjDestroy(decoder);
  EXPECT_NEAR(rgb[0], 255, 8);  // red
  EXPECT_NEAR(rgb[1], 0, 8);
  EXPECT_NEAR(rgb[2], 0, 8);
}

TEST(JpegEncoder, RejectsWhatItCannotRead) {
  JpegEncoder encoder;
  std::vector<std::uint8_t> pixels(16);
  EXPECT_TRUE(
      encoder.encode(PixelBuffer(0, 0, 0, pixels.data(), nullptr), ColorSpace::sRGB, 0.7).empty());
  EXPECT_TRUE(
      encoder.encode(PixelBuffer(4, 1, 8, pixels.data(), nullptr), ColorSpace::sRGB, 0.7).empty());
  EXPECT_TRUE(
      encoder.encode(PixelBuffer(2, 2, 8, nullptr, nullptr), ColorSpace::sRGB, 0.7).empty());
}

TEST(JpegEncoder, BufferSizeIsComputedInSixtyFourBitsAndBounded) {
  // Within an int: libjpeg-turbo's own worst case. Beyond it (the old code cast it to an int and
  // then wrote past a smaller buffer), or with a side beyond an int: no size, the picture is
  // dropped.
  for (const auto& [width, height] : {std::pair{1920, 1080}, {2, 2}, {17, 33}, {26000, 26000}}) {
    EXPECT_EQ(jpegBufferSize(width, height), tjBufSize(width, height, TJSAMP_420))
        << width << " x " << height;
  }
  const struct {
    std::int64_t width, height;
  } refused[] = {{30000, 30000}, {50000, 20000}, {1, std::int64_t{1} << 31}, {0, 10}, {-4, 4}};
  for (const auto& c : refused) {
    EXPECT_FALSE(jpegBufferSize(c.width, c.height)) << c.width << " x " << c.height;
  }
  // Such a picture is dropped before a byte of it is read.
  JpegEncoder encoder;
  std::vector<std::uint8_t> pixels(64);
  EXPECT_TRUE(encoder
                  .encode(PixelBuffer(30000, 30000, 30000 * 4, pixels.data(), nullptr),
                          ColorSpace::sRGB, 0.7)
                  .empty());
}

}  // namespace
}  // namespace sharecap::capture

namespace sharecap::capture {
namespace {

using namespace sharecap::platform;

// A screen picture and its reference encoding by libjpeg-turbo's cjpeg with the same settings
// (BGRA in, 4:2:0, quality 70, baseline Huffman tables), both made here.
TEST(JpegEncoder, MatchesTheReferenceEncodingOfAScreenPicture) {
  const auto picture = testing::makeScreenPicture(1920, 1080);
  std::string why;
  const auto expected = testing::referenceJpeg(picture, why);
  ASSERT_TRUE(expected) << why;

  JpegEncoder encoder;
  const auto jpeg = encoder.encode(
      PixelBuffer(picture.width, picture.height, static_cast<std::size_t>(picture.width) * 4,
                  picture.pixels->data(), picture.pixels),
      ColorSpace::sRGB, 0.7);
  EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), expected->begin(), expected->end()))
      << jpeg.size() << " bytes against " << expected->size();
}

}  // namespace
}  // namespace sharecap::capture
