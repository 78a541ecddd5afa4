/*
 * Computes each picture of a stream from its index alone, so that the pixels and the list of
 * changed areas can be worked out separately and still agree. The constructor renders a page of
 * pseudo-random text once; scrolling copies it from a moving first row, and typing draws
 * characters over it cell by cell. The square kind needs no page and goes to paintTestPicture(). A
 * change to what paint() draws needs the matching change in changedAreas().
 */
#include "platform/sim/test_pictures.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/simulated_service.h"

namespace sharecap::platform::sim {

namespace {

constexpr std::int32_t kCellWidth = 8;
constexpr std::int32_t kCellHeight = 16;  // one line of text
// A page 1080 rows high is back at its first row after 270 pictures.
constexpr std::int32_t kScrollRows = 4;

// The SplitMix64 step, which relies on unsigned wrap-around. Equal inputs give equal bits, so the
// text is the same in every run, while neighbouring inputs look unrelated.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

struct Colour {
  std::uint8_t b, g, r;
};
constexpr Colour kPaper{242, 242, 240};

// A character of 6 x 10 dots drawn from `bits` into the 8 x 16 cell at (x, y); a cell whose bits
// say "space" stays paper.
void drawCharacter(std::uint8_t* pixels, std::size_t bytesPerRow, std::int32_t x, std::int32_t y,
                   std::uint64_t bits, Colour ink) {
  // Roughly one character in seven is a space. The whole cell is written either way, which erases
  // what stood there; nothing is clipped, so the cell must lie inside the picture.
  const bool space = bits % 7 == 0;
  for (std::int32_t row = 0; row < kCellHeight; ++row) {
    std::uint8_t* p =
        pixels + static_cast<std::size_t>(y + row) * bytesPerRow + static_cast<std::size_t>(x) * 4;
    for (std::int32_t column = 0; column < kCellWidth; ++column, p += 4) {
      const bool inBody = row >= 3 && row < 13 && column >= 1 && column < 7;
      // Numbers the body's dots from 0 at row 3, column 1 to 59 at row 12, column 6. In the
      // margins it can be negative, so inBody has to be tested before the shift.
      const int dot = (row - 3) * 6 + (column - 1);
      const bool inked = !space && inBody && ((bits >> (dot % 60)) & 1) != 0;
      const Colour c = inked ? ink : kPaper;
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 255;
    }
  }
}

}  // namespace

TestPictures::TestPictures(PictureKind kind, std::int32_t width, std::int32_t height)
    : kind_(kind), width_(std::max(width, 0)), height_(std::max(height, 0)) {
  // The page stays empty in these cases, and paint() never reads it for them.
  if (kind_ == PictureKind::square || width_ == 0 || height_ == 0) return;
  const std::size_t stride = static_cast<std::size_t>(width_) * 4;
  page_.assign(stride * static_cast<std::size_t>(height_), 0);
  for (std::size_t i = 0; i < page_.size(); i += 4) {
    page_[i] = kPaper.b;
    page_[i + 1] = kPaper.g;
    page_[i + 2] = kPaper.r;
    page_[i + 3] = 255;
  }
  // Ragged lines of text, as a terminal or an editor shows them.
  const std::int32_t columns = width_ / kCellWidth;
  for (std::int32_t line = 0; line < height_ / kCellHeight; ++line) {
    // From 0 to `columns` characters. The added 1 also keeps the divisor above zero when the
    // picture is narrower than a cell.
    const auto length = static_cast<std::int32_t>(mix(static_cast<std::uint64_t>(line)) %
                                                  static_cast<std::uint64_t>(columns + 1));
    for (std::int32_t column = 0; column < length; ++column) {
      const auto bits = mix((static_cast<std::uint64_t>(line) << 32) | column);
      drawCharacter(page_.data(), stride, column * kCellWidth, line * kCellHeight, bits,
                    {40, 40, 40});
    }
  }
}

// 1920 x 1080 gives 240 * 67 = 16080 cells, with the last 8 rows left over. The result is 0 for a
// picture smaller than one cell, and cell() must not be called then.
std::int64_t TestPictures::cells() const {
  return std::int64_t{width_ / kCellWidth} * (height_ / kCellHeight);
}

PixelRect TestPictures::cell(std::int64_t index) const {
  const std::int64_t place = index % cells();
  const std::int64_t columns = width_ / kCellWidth;
  return {static_cast<std::int32_t>(place % columns) * kCellWidth,
          static_cast<std::int32_t>(place / columns) * kCellHeight, kCellWidth, kCellHeight};
}

void TestPictures::typeCharacter(std::uint8_t* pixels, std::size_t bytesPerRow,
                                 std::int64_t index) const {
  const PixelRect at = cell(index);
  // The complement sets the top bit, which no seed of the page has. The seed follows the index and
  // not the cell, so each pass over the page types from new seeds.
  drawCharacter(pixels, bytesPerRow, at.x, at.y, mix(~static_cast<std::uint64_t>(index)),
                {160, 60, 20});
}

void TestPictures::copyPage(std::uint8_t* pixels, std::size_t bytesPerRow,
                            std::int64_t firstRow) const {
  const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
  for (std::int32_t y = 0; y < height_; ++y) {
    // Rows past the end wrap to the top: with 1080 rows and firstRow 1076, row 4 comes from page
    // row 0. Copying by row allows for a surface stride wider than the page's.
    const auto from = static_cast<std::size_t>((firstRow + y) % height_);
    std::memcpy(pixels + static_cast<std::size_t>(y) * bytesPerRow, page_.data() + from * rowBytes,
                rowBytes);
  }
}

void TestPictures::paint(std::uint8_t* pixels, std::size_t bytesPerRow, std::int64_t index,
                         std::int64_t previous) const {
  if (width_ == 0 || height_ == 0) return;
  if (previous >= index) previous = -1;
  switch (kind_) {
    case PictureKind::square:
      paintTestPicture(pixels, width_, height_, bytesPerRow, index, previous);
      return;
    case PictureKind::scrolling:
      copyPage(pixels, bytesPerRow, index * kScrollRows % height_);
      return;
    case PictureKind::typing:
      break;
  }
  // Each cell holds the last character typed into it, or the page's own when none was yet.
  if (previous < 0 || index - previous >= cells()) {
    copyPage(pixels, bytesPerRow, 0);
    previous = std::max<std::int64_t>(index - cells(), -1);
  }
  if (cells() == 0) return;
  for (std::int64_t i = previous + 1; i <= index; ++i) typeCharacter(pixels, bytesPerRow, i);
}

std::vector<PixelRect> TestPictures::changedAreas(std::int64_t since, std::int64_t index) const {
  const PixelRect whole{0, 0, width_, height_};
  switch (kind_) {
    case PictureKind::square:
      // The squares of pictures in between do not matter: at both ends those places show plain
      // gradient, unless one of these two squares covers them.
      return {testPictureSquare(width_, height_, since), testPictureSquare(width_, height_, index)};
    case PictureKind::scrolling:
      return {whole};
    case PictureKind::typing:
      break;
  }
  if (cells() == 0) return {};
  // Below this limit no cell comes up twice in the loop.
  if (index - since >= cells()) return {whole};
  // The cells typed since, joined along each line.
  std::vector<PixelRect> areas;
  for (std::int64_t i = since + 1; i <= index; ++i) {
    const PixelRect at = cell(i);
    if (!areas.empty() && areas.back().y == at.y && areas.back().x + areas.back().width == at.x) {
      areas.back().width += at.width;
    } else {
      areas.push_back(at);
    }
  }
  return areas;
}

}  // namespace sharecap::platform::sim
