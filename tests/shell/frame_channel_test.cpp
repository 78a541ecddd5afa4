/*
 * Exercises the framed output: a five-byte header of kind and big-endian length, followed by the
 * payload. The tests build up from the header alone through writeFrame and writeAll to
 * FrameChannel, which shuts itself after a failed write or a frame marked as last. Pipes stand in
 * for the real reader, and a channel's descriptor is redirected while it is in use to show what
 * still gets through.
 */
#include "shell/frame_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "captured_stdout.h"
#include "frame_parser.h"

namespace sharecap {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(FrameHeader, KindAndBigEndianLength) {
  // The length 300 is 0x012C, so its bytes are 00 00 01 2C. The last row uses four different
  // bytes, so any wrong order would show.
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

  // The explicit length of 10 is needed because the headers contain zero bytes, which would
  // otherwise end the string. 0x23 is 35: the text has 33 characters, two of which take two bytes
  // in UTF-8.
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
        // Sizes run from 1 to 70000 bytes, so a payload is never empty and many are too large for
        // a pipe to take atomically. Whole frames therefore depend on the writers excluding each
        // other.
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
    // Threads may interleave, but one thread's frames keep their order, so its count so far gives
    // the `i` each was written with.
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
  // Closing the write end gives the reader its end of file; joining first would wait forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, std::string(data.size(), '\x5A'));
}

TEST(WriteAll, ReportsAFailedDescriptor) {
  const std::vector<std::uint8_t> data(10, 1);
  EXPECT_FALSE(writeAll(-1, data));
}

// Everything that can be read from `fd` until its writers are all closed.
std::string readToEnd(int fd) {
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

// A channel's descriptor whose file the test swaps under it with dup2.
struct SwappedDescriptor {
  SwappedDescriptor() {
    EXPECT_EQ(pipe(first), 0);
    EXPECT_EQ(pipe(second), 0);
    fd = dup(first[1]);
  }
  ~SwappedDescriptor() {
    // Tests set a descriptor they closed themselves to -1, so this does not close a number that
    // may have been reused; closing -1 merely fails.
    for (int end : {first[0], first[1], second[0], second[1], fd}) close(end);
  }
  int first[2];
  int second[2];
  int fd;
};

TEST(FrameChannel, AFrameCutShortShutsItForGood) {
  // The reader goes after the header: the payload's write fails part-way (EPIPE, with the signal
  // ignored here), and nothing the channel is asked to write later reaches its descriptor.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  SwappedDescriptor fds;
  std::mutex lock;
  FrameChannel channel(fds.fd, lock);
  int error = 0;
  std::thread writer(
      [&] { error = channel.write(kFrameVideo, std::vector<std::uint8_t>(1 << 20)); });
  char header[kFrameHeaderSize];
  EXPECT_EQ(read(fds.first[0], header, sizeof header), static_cast<ssize_t>(sizeof header));
  close(fds.first[0]);
  fds.first[0] = -1;
  writer.join();
  std::signal(SIGPIPE, previous);
  EXPECT_EQ(error, EPIPE);

  // The descriptor now leads to a working pipe, so the empty result below shows that the channel
  // itself dropped the frame.
  dup2(fds.second[1], fds.fd);
  EXPECT_EQ(channel.write(kFrameAudio, bytesOf("after")), 0);
  close(fds.second[1]);
  close(fds.fd);
  fds.second[1] = fds.fd = -1;
  EXPECT_EQ(readToEnd(fds.second[0]), "");
}

TEST(FrameChannel, AFailedWriteReportsItsReasonOnceAndTheLastFrameShutsIt) {
  SwappedDescriptor fds;
  std::mutex lock;
  FrameChannel full(fds.fd, lock);
  const int devFull = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devFull, 0);
  dup2(devFull, fds.fd);
  close(devFull);
  EXPECT_EQ(full.write(kFrameVideo, bytesOf("lost")), ENOSPC);
  // A shut channel reports 0 for a frame it drops, so 0 does not prove that anything was written.
  EXPECT_EQ(full.write(kFrameVideo, bytesOf("dropped")), 0);

  dup2(fds.first[1], fds.fd);
  FrameChannel ending(fds.fd, lock);
  EXPECT_EQ(ending.write(kFrameAudio, bytesOf("a")), 0);
  EXPECT_EQ(ending.write(kFrameError, bytesOf("gone"), true), 0);
  EXPECT_EQ(ending.write(kFrameVideo, bytesOf("late")), 0);
  close(fds.first[1]);
  close(fds.fd);
  fds.first[1] = fds.fd = -1;
  // The literal is split because a hex escape would swallow the following `a` as another digit.
  // The 15 bytes are 5 + 1 for the first frame and 5 + 4 for the second.
  const std::string expected(
      "\x41\0\0\0\x01"
      "a\x45\0\0\0\x04"
      "gone",
      15);
  EXPECT_EQ(readToEnd(fds.first[0]), expected);
}

}  // namespace
}  // namespace sharecap
