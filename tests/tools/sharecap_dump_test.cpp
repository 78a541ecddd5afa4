// sharecap-dump on streams made by hand and on a real capture.
#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.h"
#include "programs.h"

namespace sharecap {
namespace {

using testing::kSharecapDump;
using testing::kSharecapSim;
using testing::runProcess;

TEST(SharecapDump, WritesPicturesSoundAndErrors) {
  testing::TempDir dir;
  const std::string out = dir.path() + "/out";
  // The explicit lengths are needed because the literals contain zero bytes, at which a plain
  // string would end.
  std::string stream("V\0\0\0\x04\xFF\xD8\xFF\xD9", 9);
  // Two stereo sample frames, low byte first: 16383 and 32767, then -16383 and -32767.
  stream += std::string("A\0\0\0\x08\xFF\x3F\xFF\x7F\x01\xC0\x01\x80", 13);
  stream += std::string("E\0\0\0\x05oops!", 10);
  stream += std::string("V\0\0\x10", 4);  // cut short: the stream ends here
  const auto result = runProcess({kSharecapDump, out}, {}, stream);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("error: oops!\n"), std::string::npos) << result.out;
  // The total includes the incomplete frame: 9 + 13 + 10 + 4 = 36 bytes. A stream cut short is no
  // error, so the status stays 0.
  EXPECT_NE(result.out.find("1 video, 1 audio, 1 error frames; 36 bytes"), std::string::npos)
      << result.out;
  EXPECT_EQ(dir.read("out/frame-000001.jpg"), std::string("\xFF\xD8\xFF\xD9", 4));
  const std::string wav = dir.read("out/audio.wav");
  // A 44-byte WAV header, then the 8 payload bytes unchanged. Byte 40 is the lowest byte of the
  // header's data size.
  ASSERT_EQ(wav.size(), 44u + 8u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(wav[40], 8);
  EXPECT_EQ(wav.substr(44), std::string("\xFF\x3F\xFF\x7F\x01\xC0\x01\x80", 8));
}

TEST(SharecapDump, AnUnknownKindIsACorruptStream) {
  testing::TempDir dir;
  const auto result =
      runProcess({kSharecapDump, dir.path() + "/out"}, {}, std::string("A\0\0\0\0Z\0\0\0\0", 10));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("corrupt stream"), std::string::npos);
  // The whole 'A' frame before the unknown kind still counts, although the status is 1.
  EXPECT_NE(result.out.find("0 video, 1 audio"), std::string::npos);
}

// The text is expected back with exactly one line feed, whether or not the input had one. "ERROR"
// begins with the kind byte of an 'E' frame, so it has to be recognised as text: read as a header,
// "RROR" would announce a payload of about 1.38 billion bytes.
TEST(SharecapDump, AFailedStartPrintsItsLineWithSharecapsStatus) {
  const struct {
    std::string stream;
    std::string out;
    int status;
  } cases[] = {
      {"PERMISSION_DENIED\n", "PERMISSION_DENIED\n", 3},
      {"PERMISSION_DENIED", "PERMISSION_DENIED\n", 3},
      {"ERROR Cannot open X display \":9\"\n", "ERROR Cannot open X display \":9\"\n", 2},
      {"ERROR \n", "ERROR \n", 2},
      {"ERROR Connection refused", "ERROR Connection refused\n", 2},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto result = runProcess({kSharecapDump, dir.path() + "/out"}, {}, c.stream);
    EXPECT_EQ(result.out, c.out) << c.stream;
    EXPECT_EQ(result.status, c.status) << c.stream;
  }
}

TEST(SharecapDump, AFailedStartOfARealCapture) {
  testing::TempDir dir;
  const auto scenario = dir.write("s.json", R"({"query": {"error":
      {"domain": "com.apple.ScreenCaptureKit.SCStreamErrorDomain", "code": -3801,
       "description": "The user declined."}}})");
  // Standard input stays open, as a parent keeps it, until the process has ended.
  testing::ChildProcess capture({kSharecapSim, "capture", "display", "1", "30", "640", "1"},
                                {{"SHARECAP_SIM_SCENARIO", scenario}});
  const auto captured = capture.wait();
  // Stops the test here on another status, as the dump below is fed this capture's output and must
  // end with the same 3.
  ASSERT_EQ(captured.status, 3);
  const auto dumped = runProcess({kSharecapDump, dir.path() + "/out"}, {}, captured.out);
  EXPECT_EQ(dumped.out, "PERMISSION_DENIED\n");
  EXPECT_EQ(dumped.status, 3);
}

// Both streams share their start with "ERROR " without being that text. The first has a zero byte
// after the 'E', and its payload "ERR" must be printed as an error frame. The second is a lone
// 'E', which fits either reading and is expected to count as one leftover byte with status 0.
TEST(SharecapDump, StreamsThatOnlyLookLikeAFailedStartAreFrames) {
  // An 'E' frame first, and an 'E' frame cut short after its kind byte.
  testing::TempDir dir;
  const auto early = runProcess({kSharecapDump, dir.path() + "/a"}, {},
                                std::string("E\0\0\0\x03"
                                            "ERR",
                                            8));
  EXPECT_EQ(early.status, 0);
  EXPECT_NE(early.out.find("error: ERR\n"), std::string::npos) << early.out;
  const auto cut = runProcess({kSharecapDump, dir.path() + "/b"}, {}, "E");
  EXPECT_EQ(cut.status, 0);
  EXPECT_NE(cut.out.find("0 video, 0 audio, 0 error frames; 1 bytes"), std::string::npos)
      << cut.out;
}

}  // namespace
}  // namespace sharecap
