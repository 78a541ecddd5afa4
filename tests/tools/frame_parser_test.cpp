/*
 * Checks how the parser splits a byte stream into frames, fed whole or in pieces, and how it
 * treats an incomplete or unknown frame.
 */
#include "frame_parser.h"

#include <gtest/gtest.h>

namespace sharecap::tools {
namespace {

TEST(FrameParser, WholeFramesThenAnIncompleteTrailingOne) {
  // The frames take 7 and 5 bytes; the last header announces 5 payload bytes but only 3 follow,
  // which leaves 8 of the 20 bytes.
  const std::string bytes("V\0\0\0\x02xyA\0\0\0\0E\0\0\0\x05hel", 20);
  const auto stream = parseFrames(bytes);
  ASSERT_EQ(stream.frames.size(), 2u);
  EXPECT_EQ(stream.frames[0].kind, 'V');
  EXPECT_EQ(stream.frames[0].payload, (std::vector<std::uint8_t>{'x', 'y'}));
  EXPECT_EQ(stream.frames[1].kind, 'A');
  EXPECT_TRUE(stream.frames[1].payload.empty());
  EXPECT_EQ(stream.trailingBytes, 8u);
  EXPECT_FALSE(stream.corrupt);
}

TEST(FrameParser, BytesMayArriveOneAtATime) {
  const std::string bytes(
      "E\0\0\0\x03"
      "abc",
      8);
  FrameParser parser;
  std::vector<Frame> frames;
  for (char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    parser.feed({&byte, 1});
    while (auto frame = parser.next()) frames.push_back(std::move(*frame));
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(FrameParser, AnUnknownKindMakesTheStreamCorrupt) {
  // The last 'A' is whole, yet parsing stops at the 'X'.
  const auto stream = parseFrames(std::string("A\0\0\0\0X\0\0\0\0A\0\0\0\0", 15));
  EXPECT_EQ(stream.frames.size(), 1u);
  EXPECT_TRUE(stream.corrupt);
}

}  // namespace
}  // namespace sharecap::tools
