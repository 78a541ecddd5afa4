/*
 * Checks the JPEG encoder from three sides: the quality scale, small pictures built in memory, and
 * a full screen picture compared with a stored encoding. The small red picture is encoded twice
 * and decoded again with TurboJPEG, while unreadable pictures must give an empty result. The
 * comparison with the stored encoding runs only where the reference files exist.
 */
#include "platform/jpeg_encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sharecap::platform {
namespace {

TEST(JpegQuality, MapsTheUnitScaleToPercent) {
  EXPECT_EQ(jpegQualityPercent(0.7), 70);
  EXPECT_EQ(jpegQualityPercent(1.0), 100);
  // The ends are clamped: 0.0 becomes 1, not 0, and 2.0 stays at 100.
  EXPECT_EQ(jpegQualityPercent(0.0), 1);
  EXPECT_EQ(jpegQualityPercent(2.0), 100);
}

TEST(JpegEncoder, EncodesPaddedRowsInPlaceAndReusesItsBuffer) {
  // 30 x 20 BGRA with 8 bytes of padding per row, painted pure red (B=0, G=0, R=255).
  const std::size_t stride = 30 * 4 + 8;
  // Row 1 starts at byte 128, not 120. The 8 bytes between keep 0xEE, so reading the rows as
  // packed would bring grey pixels into the picture.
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
  // Copied out because the second encoding lands in the same memory; comparing the two results
  // directly would compare the bytes with themselves.
  const std::vector<std::uint8_t> jpeg(first.begin(), first.end());
  const auto second = encoder.encode(picture, ColorSpace::sRGB, 0.7);
  EXPECT_EQ(second.data(), first.data());
  EXPECT_EQ(std::vector<std::uint8_t>(second.begin(), second.end()), jpeg);

  tjhandle decoder = tjInitDecompress();
  std::vector<std::uint8_t> rgb(30 * 20 * 3);
  ASSERT_EQ(tjDecompress2(decoder, jpeg.data(), jpeg.size(), rgb.data(), 30, 0, 20, TJPF_RGB, 0),
            0);
  tjDestroy(decoder);
  // JPEG is lossy, so the decoded red is only close to 255, 0, 0.
  EXPECT_NEAR(rgb[0], 255, 8);  // red
  EXPECT_NEAR(rgb[1], 0, 8);
  EXPECT_NEAR(rgb[2], 0, 8);
}

TEST(JpegEncoder, RejectsWhatItCannotRead) {
  JpegEncoder encoder;
  std::vector<std::uint8_t> pixels(16);
  EXPECT_TRUE(
      encoder.encode(PixelBuffer(0, 0, 0, pixels.data(), nullptr), ColorSpace::sRGB, 0.7).empty());
  // Four BGRA pixels need 16 bytes, but the row claims only 8.
  EXPECT_TRUE(
      encoder.encode(PixelBuffer(4, 1, 8, pixels.data(), nullptr), ColorSpace::sRGB, 0.7).empty());
  EXPECT_TRUE(
      encoder.encode(PixelBuffer(2, 2, 8, nullptr, nullptr), ColorSpace::sRGB, 0.7).empty());
}

}  // namespace
}  // namespace sharecap::platform

namespace sharecap::platform {
namespace {

// The screen picture of the benchmarks and its reference encoding (BGRA in, 4:2:0, quality 70,
// baseline Huffman tables), beside the project.
TEST(JpegEncoder, MatchesTheReferenceEncodingOfAScreenPicture) {
  const std::string dir = SHARECAP_SHARED_BENCH_DIR;
  std::ifstream ppm(dir + "/screen-1080p.ppm", std::ios::binary);
  std::ifstream reference(dir + "/screen-1080p_420_Q70.jpg", std::ios::binary);
  if (!ppm || !reference) GTEST_SKIP() << "no reference pictures in " << dir;
  std::string magic;
  int width = 0, height = 0, maxValue = 0;
  ppm >> magic >> width >> height >> maxValue;
  // Formatted reading stops before the single whitespace byte that ends the header; left in place,
  // it would shift every colour byte by one.
  ppm.get();
  ASSERT_EQ(magic, "P6");
  std::vector<char> rgb(static_cast<std::size_t>(width) * height * 3);
  ppm.read(rgb.data(), static_cast<std::streamsize>(rgb.size()));
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  // Turns red, green, blue into blue, green, red, opaque: pixel 1 moves from bytes 3 to 5 into
  // bytes 4 to 7.
  for (std::size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
    bgra[j] = static_cast<std::uint8_t>(rgb[i + 2]);
    bgra[j + 1] = static_cast<std::uint8_t>(rgb[i + 1]);
    bgra[j + 2] = static_cast<std::uint8_t>(rgb[i]);
    bgra[j + 3] = 255;
  }
  const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(reference)), {});

  JpegEncoder encoder;
  const auto jpeg = encoder.encode(
      PixelBuffer(width, height, static_cast<std::size_t>(width) * 4, bgra.data(), nullptr),
      ColorSpace::sRGB, 0.7);
  // With both ends given, a difference in length fails as well as a difference in any byte.
  EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), expected.begin(), expected.end()))
      << jpeg.size() << " bytes against " << expected.size();
}

}  // namespace
}  // namespace sharecap::platform
