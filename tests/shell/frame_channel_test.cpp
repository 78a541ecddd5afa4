#include "shell/frame_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "captured_stdout.h"
#include "frame_parser.h"

namespace sharecap {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(FrameHeader, KindAndBigEndianLength) {
  const struct {
    std::uint8_t kind;
    std::uint32_t length;
    std::array<std::uint8_t, 5> header;
  } cases[] = {
      {kFrameVideo, 0, {0x56, 0, 0, 0, 0}},
      {kFrameAudio, 300, {0x41, 0x00, 0x00, 0x01, 0x2C}},
      {kFrameError, 35, {0x45, 0, 0, 0, 0x23}},
      {kFrameVideo, 0xA1B2C3D4, {0x56, 0xA1, 0xB2, 0xC3, 0xD4}},
  };
  for (const auto& c : cases) EXPECT_EQ(frameHeader(c.kind, c.length), c.header);
}

TEST(WriteFrame, HeaderThenPayloadOnDescriptorOne) {
  testing::CapturedStdout captured;
  writeFrame(kFrameAudio, {});
  const auto payload = bytesOf("La finestra non è più disponibile");
  writeFrame(kFrameError, payload);
  const std::string out = captured.take();

  std::string expected("\x41\0\0\0\0\x45\0\0\0\x23", 10);
  expected += "La finestra non è più disponibile";
  EXPECT_EQ(out, expected);
}

TEST(WriteFrame, ConcurrentWritersGiveWholeFrames) {
  constexpr int kThreads = 12;
  constexpr int kFramesEach = 200;
  testing::CapturedStdout captured;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each thread writes frames filled with its own byte, of sizes that vary.
      for (int i = 0; i < kFramesEach; ++i) {
        std::vector<std::uint8_t> payload(static_cast<std::size_t>(1 + (i * 997 + t) % 70000),
                                          static_cast<std::uint8_t>(t));
        writeFrame(t % 2 ? kFrameVideo : kFrameAudio, payload);
      }
    });
  }
  for (auto& w : writers) w.join();
  const auto stream = tools::parseFrames(captured.take());

  EXPECT_FALSE(stream.corrupt);
  EXPECT_EQ(stream.trailingBytes, 0u);
  ASSERT_EQ(stream.frames.size(), static_cast<std::size_t>(kThreads * kFramesEach));
  std::vector<int> seen(kThreads, 0);
  for (const auto& frame : stream.frames) {
    const std::uint8_t owner = frame.payload.front();
    ASSERT_LT(owner, kThreads);
    EXPECT_EQ(frame.kind, owner % 2 ? kFrameVideo : kFrameAudio);
    for (std::uint8_t b : frame.payload) ASSERT_EQ(b, owner);
    EXPECT_EQ(frame.payload.size(),
              static_cast<std::size_t>(1 + (seen[owner]++ * 997 + owner) % 70000));
  }
}

TEST(WriteAll, RetriesShortWritesThroughAFullPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Larger than a pipe's buffer, so the writer blocks and is resumed with partial writes.
  const std::vector<std::uint8_t> data(1 << 20, 0x5A);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(writeAll(fds[1], data));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, std::string(data.size(), '\x5A'));
}

TEST(WriteAll, ReportsAFailedDescriptor) {
  const std::vector<std::uint8_t> data(10, 1);
  EXPECT_FALSE(writeAll(-1, data));
}

}  // namespace
}  // namespace sharecap
