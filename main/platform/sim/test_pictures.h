#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sample_buffer.h"

namespace sharecap::platform::sim {

// What a simulated stream shows.
enum class PictureKind {
  square,     // a gradient with a white square that moves 7 pixels right per picture
  typing,     // a page of text into which one character is typed per picture
  scrolling,  // the same page scrolling up 4 rows per picture: every row changes
};

// The pictures of one simulated stream at one size. Picture `index` is a fixed function of the
// index, so a surface can be brought from any earlier picture to a later one by painting only
// what changed between them.
class TestPictures {
 public:
  TestPictures(PictureKind kind, std::int32_t width, std::int32_t height);

  // Paints picture `index` into a BGRA surface of this size that holds picture `previous`, or
  // nothing yet when `previous` is -1 (or not earlier than `index`).
  void paint(std::uint8_t* pixels, std::size_t bytesPerRow, std::int64_t index,
             std::int64_t previous) const;

  // Every area that differs between picture `since` and picture `index` (since < index).
  std::vector<PixelRect> changedAreas(std::int64_t since, std::int64_t index) const;

 private:
  // The typing picture's character cells, in the order they are typed, and the rectangle of one.
  std::int64_t cells() const;
  PixelRect cell(std::int64_t index) const;
  void typeCharacter(std::uint8_t* pixels, std::size_t bytesPerRow, std::int64_t index) const;
  void copyPage(std::uint8_t* pixels, std::size_t bytesPerRow, std::int64_t firstRow) const;

  PictureKind kind_;
  std::int32_t width_;
  std::int32_t height_;
  std::vector<std::uint8_t> page_;  // the page of text of the typing and scrolling pictures
};

}  // namespace sharecap::platform::sim
