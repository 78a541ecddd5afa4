// Capture processes on the simulated service, as a parent sees them: frames on standard output,
// "STARTED" on standard error, exit statuses and how fast they come.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "frame_parser.h"
#include "programs.h"

namespace sharecap {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::program;
using Args = std::vector<std::string>;

constexpr const char* kDeclined =
    R"({"domain": "com.apple.ScreenCaptureKit.SCStreamErrorDomain", "code": -3801,
        "description": "The user declined."})";
constexpr const char* kFailure =
    R"({"domain": "com.apple.ScreenCaptureKit.SCStreamErrorDomain", "code": -3805,
        "description": "La capture a échoué."})";
// The user stopping the share from the system's menu.
constexpr const char* kUserStopped =
    R"({"domain": "com.apple.ScreenCaptureKit.SCStreamErrorDomain", "code": -3817,
        "description": "The user stopped the stream."})";

Args capture(Args rest) {
  rest.insert(rest.begin(), {program(), "capture"});
  return rest;
}

std::string errorFrame(std::string_view message) {
  std::string frame = {'E', 0, 0, static_cast<char>(message.size() >> 8),
                       static_cast<char>(message.size())};
  return frame + std::string(message);
}

// A scenario file in its own folder, with the record of what the service was asked.
class Scenario {
 public:
  explicit Scenario(const std::string& json = "{}") {
    auto root = nlohmann::json::parse(json);
    root["record"] = dir_.path() + "/record.jsonl";
    path_ = dir_.write("scenario.json", root.dump());
  }
  std::map<std::string, std::string> env() const { return {{"SHARECAP_SIM_SCENARIO", path_}}; }
  std::vector<nlohmann::json> record() const {
    std::vector<nlohmann::json> events;
    std::istringstream lines(dir_.read("record.jsonl"));
    for (std::string line; std::getline(lines, line);)
      events.push_back(nlohmann::json::parse(line));
    return events;
  }
  bool stopWasCalled() const {
    for (const auto& e : record()) {
      if (e["event"] == "stopCapture") return true;
    }
    return false;
  }

 private:
  testing::TempDir dir_;
  std::string path_;
};

std::pair<int, int> jpegSize(const std::vector<std::uint8_t>& jpeg) {
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  const int rc = tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height,
                                     &subsampling, &colorspace);
  tjDestroy(decoder);
  return rc == 0 ? std::pair{width, height} : std::pair{-1, -1};
}

struct StreamCounts {
  std::size_t pictures = 0;
  std::size_t blocks = 0;
};

// Checks every whole frame of a capture's output: pictures of `size`, audio blocks of
// `blockBytes`, nothing else. The exit does not wait for a frame being written, so the stream may
// end in a partial frame; everything before it must be whole.
StreamCounts checkStream(const std::string& out, std::pair<int, int> size, std::size_t blockBytes) {
  const auto stream = tools::parseFrames(out);
  EXPECT_FALSE(stream.corrupt);
  StreamCounts counts;
  for (const auto& frame : stream.frames) {
    if (frame.kind == 'V') {
      ++counts.pictures;
      EXPECT_EQ(jpegSize(frame.payload), size);
    } else if (frame.kind == 'A') {
      ++counts.blocks;
      EXPECT_EQ(frame.payload.size(), blockBytes);
    } else {
      ADD_FAILURE() << "unexpected frame kind " << frame.kind;
    }
  }
  return counts;
}

class CaptureLifecycle : public testing::SimulatedProgramTest {};
class CaptureFrames : public testing::SimulatedProgramTest {};
class CaptureFailures : public testing::SimulatedProgramTest {};
class CaptureControl : public testing::SimulatedProgramTest {};

TEST_P(CaptureLifecycle, EndOfInputAfterStartedStopsGracefully) {
  const Scenario scenario;
  ChildProcess child(capture({"display", "69733890", "30", "640", "1"}), scenario.env());
  ASSERT_TRUE(child.waitForStderr("STARTED\n", 5s));
  child.writeStdin("bytes from the parent mean nothing\n");
  ASSERT_TRUE(child.waitForStdout(100000, 5s));
  child.writeStdin(std::string(100000, 'x'));
  child.closeStdin();
  const double closedAt = child.elapsed();
  const auto result = child.wait();
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(result.seconds - closedAt, 1.5);
  EXPECT_EQ(result.err, "STARTED\n");
  EXPECT_TRUE(scenario.stopWasCalled());

  const auto counts = checkStream(result.out, {640, 400}, 480 * 4);
  EXPECT_GT(counts.pictures, 0u);
  EXPECT_GT(counts.blocks, 0u);
}

TEST_P(CaptureLifecycle, EndOfInputBeforeTheStartExitsAtOnce) {
  // A start that takes 8 s; the process ends long before it (bounded generously: a program under
  // wine on a loaded machine takes a second or two to begin).
  const Scenario scenario(R"({"stream": {"startDelayMs": 8000}})");
  ChildProcess child(capture({"display", "1", "30", "640", "0"}), scenario.env());
  child.closeStdin();
  const auto result = child.wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(result.seconds, 4.0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(scenario.stopWasCalled());
}

TEST_P(CaptureLifecycle, AHangingStopIsBoundedToTwoSeconds) {
  const Scenario scenario(R"({"stream": {"stopHang": true}})");
  ChildProcess child(capture({"display", "1", "30", "320", "0"}), scenario.env());
  ASSERT_TRUE(child.waitForStderr("STARTED\n", 5s));
  child.closeStdin();
  const double closedAt = child.elapsed();
  const auto result = child.wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_GT(result.seconds - closedAt, 1.9);
  EXPECT_LT(result.seconds - closedAt, 3.0);
}

TEST_P(CaptureLifecycle, AStopErrorStillEndsWithStatusZeroAndNoOutput) {
  const Scenario scenario(std::string(R"({"stream": {"stopError": )") + kFailure + "}}");
  ChildProcess child(capture({"display", "1", "30", "320", "0"}), scenario.env());
  ASSERT_TRUE(child.waitForStderr("STARTED\n", 5s));
  child.closeStdin();
  const auto result = child.wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "STARTED\n");
  const auto stream = tools::parseFrames(result.out);
  for (const auto& frame : stream.frames) EXPECT_EQ(frame.kind, 'V');
}

// Under wine, SIGINT is a console control event that the program serves, while SIGTERM is wine's
// own: it ends the process by the signal before any Windows code sees it.
std::vector<int> endingSignals() {
  if (testing::underWine(program())) return {SIGINT};
  return {SIGINT, SIGTERM};
}

TEST_P(CaptureLifecycle, InterruptAndTerminateEndAtOnceWithoutStop) {
  for (int signal : endingSignals()) {
    // A hanging stop would hold the exit for 2 s if the signal went through it.
    const Scenario scenario(R"({"stream": {"stopHang": true}})");
    ChildProcess child(capture({"display", "1", "30", "320", "1"}), scenario.env());
    ASSERT_TRUE(child.waitForStderr("STARTED\n", 5s));
    ASSERT_TRUE(child.waitForStdout(1, 5s));
    // The signal sources are added while the capture starts; give a loaded machine time for that.
    std::this_thread::sleep_for(100ms);
    child.sendSignal(signal);
    const double sentAt = child.elapsed();
    const auto result = child.wait();
    EXPECT_TRUE(result.exited) << signal;
    EXPECT_EQ(result.status, 0) << signal;
    EXPECT_LT(result.seconds - sentAt, 1.0) << signal;
    EXPECT_FALSE(scenario.stopWasCalled()) << signal;
  }
}

TEST_P(CaptureLifecycle, TerminateWhileTheQueryIsPendingEndsWithStatusZero) {
  const Scenario scenario(R"({"query": {"hang": true}})");
  ChildProcess child(capture({"display", "1", "30", "320", "0"}), scenario.env());
  std::this_thread::sleep_for(300ms);
  child.sendSignal(endingSignals().back());
  const auto result = child.wait();
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
}

TEST_P(CaptureLifecycle, AClosedStandardInputCountsAsEnded) {
  // Started with descriptor 0 closed (and 2 as well), the capture reads its end at once instead
  // of taking one of those numbers for a descriptor of its own.
  const Scenario scenario;
  ChildProcess child(capture({"display", "69733378", "30", "320", "0"}), scenario.env(),
                     {.stdinClosed = true});
  const auto result = child.wait();
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(result.seconds, 3.0);
  EXPECT_FALSE(tools::parseFrames(result.out).corrupt);
}

TEST_P(CaptureFrames, ANonBlockingStandardOutputReadSlowlyGetsWholeFrames) {
  const Scenario scenario;
  ChildProcess child(capture({"display", "69733378", "30", "1920", "1"}), scenario.env(),
                     {.readStdout = false, .nonBlockingStdout = true});
  ASSERT_TRUE(child.waitForStderr("STARTED\n", 5s));
  for (int pause = 0; pause < 4; ++pause) {
    std::this_thread::sleep_for(300ms);  // the pipe is full and writes meet EAGAIN meanwhile
    child.resumeReadingStdout();
  }
  ASSERT_TRUE(child.waitForStdout(3'000'000, 10s));
  child.closeStdin();
  const auto result = child.wait();
  EXPECT_EQ(result.status, 0);
  const auto counts = checkStream(result.out, {1920, 1080}, 480 * 4);
  EXPECT_GT(counts.pictures, 3u);
}

TEST_P(CaptureFailures, EveryFailureIsOneErrorFrameWithStatusTwo) {
  const std::string declined = kDeclined;
  const std::string failure = kFailure;
  const struct {
    const char* name;
    std::string scenario;
    Args args;
    std::string message;
  } cases[] = {
      {"window not in the snapshot",
       "{}",
       {"window", "999", "30", "640", "0"},
       "La finestra non è più disponibile"},
      {"window 0, which only a desktop that lets the user pick a window has",
       "{}",
       {"window", "0", "30", "640", "0"},
       "La finestra non è più disponibile"},
      {"no display at all",
       R"({"displays": []})",
       {"display", "1", "30", "640", "0"},
       "Nessuno schermo disponibile"},
      {"screen output refused, permission",
       R"({"stream": {"addOutputError": {"screen": )" + declined + "}}}",
       {"display", "1", "30", "640", "0"},
       "PERMISSION_DENIED"},
      {"screen output refused",
       R"({"stream": {"addOutputError": {"screen": )" + failure + "}}}",
       {"display", "1", "30", "640", "0"},
       "La capture a échoué."},
      {"audio output refused",
       R"({"stream": {"addOutputError": {"audio": )" + failure + "}}}",
       {"display", "1", "30", "640", "1"},
       "La capture a échoué."},
      {"start refused, permission",
       R"({"stream": {"startError": )" + declined + "}}",
       {"window", "101", "30", "640", "0"},
       "PERMISSION_DENIED"},
      {"start refused",
       R"({"stream": {"startError": )" + failure + "}}",
       {"display", "1", "30", "640", "0"},
       "La capture a échoué."},
  };
  for (const auto& c : cases) {
    const Scenario scenario(c.scenario);
    ChildProcess child(capture(c.args), scenario.env());
    const auto result = child.wait();
    EXPECT_EQ(result.out, errorFrame(c.message)) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(result.status, 2) << c.name;
  }
}

TEST_P(CaptureFailures, AudioOutputErrorIsNotAskedWithoutAudio) {
  const Scenario scenario(std::string(R"({"stream": {"addOutputError": {"audio": )") + kFailure +
                          "}}}");
  ChildProcess child(capture({"display", "1", "30", "640", "01"}), scenario.env());
  ASSERT_TRUE(child.waitForStderr("STARTED\n", 5s));
  child.closeStdin();
  EXPECT_EQ(child.wait().status, 0);
}

TEST_P(CaptureFailures, TheServiceStoppingTheStreamEndsIt) {
  for (const auto& [error, message] :
       {std::pair{kDeclined, "PERMISSION_DENIED"}, std::pair{kFailure, "La capture a échoué."},
        std::pair{kUserStopped, "The user stopped the stream."}}) {
    const Scenario scenario(
        std::string(R"({"stream": {"stopWithError": {"afterFrames": 3, "error": )") + error +
        "}}}");
    ChildProcess child(capture({"display", "1", "30", "320", "0"}), scenario.env());
    const auto result = child.wait();
    EXPECT_EQ(result.status, 2) << message;
    const auto stream = tools::parseFrames(result.out);
    ASSERT_FALSE(stream.frames.empty());
    const auto& last = stream.frames.back();
    EXPECT_EQ(last.kind, 'E');
    EXPECT_EQ(std::string(last.payload.begin(), last.payload.end()), message);
    // The three pictures, then the error; a picture that still waited when the next came was
    // replaced by it (the newest wins), so a slow reader may see fewer.
    EXPECT_GE(stream.frames.size(), 2u);
    EXPECT_LE(stream.frames.size(), 4u);
    for (std::size_t i = 0; i + 1 < stream.frames.size(); ++i)
      EXPECT_EQ(stream.frames[i].kind, 'V');
  }
}

// What a capture asked the service for, once it has started.
nlohmann::json streamRequest(const Args& args, const std::string& json = "{}") {
  const Scenario scenario(json);
  ChildProcess child(capture(args), scenario.env());
  const bool started = child.waitForStderr("STARTED\n", 5s);
  child.closeStdin();
  child.wait();
  EXPECT_TRUE(started);
  for (const auto& event : scenario.record()) {
    if (event["event"] == "makeStream") return event;
  }
  ADD_FAILURE() << "no stream was made";
  return {};
}

TEST_P(CaptureControl, DisplayChoiceAndItsFilter) {
  const std::string scenario = R"({
    "displays": [{"id": 5, "width": 960, "height": 540}, {"id": 6, "width": 683, "height": 384}],
    "applications": [{"pid": 10, "name": "A"}, {"pid": "parent", "name": "Client"},
                     {"pid": 11, "name": "B"}]})";
  const struct {
    Args args;
    std::uint32_t display;
    int width, height;
  } cases[] = {
      {{"display", "6", "30", "640", "0"}, 6, 640, 358},
      {{"display", "404", "30", "640", "0"}, 5, 640, 360},  // unknown id: the first display
      {{"screen", "6", "30", "500", "0"}, 6, 500, 280},
      {{"Window", "6", "30", "0", "0"}, 6, 2, 2},
      {{"", "5", "30", "641", "0"}, 5, 640, 360},
  };
  for (const auto& c : cases) {
    const auto request = streamRequest(c.args, scenario);
    EXPECT_EQ(request["filter"]["display"], c.display) << c.args[0] << " " << c.args[1];
    // The parent (this test) is excluded, so windows of unknown or later owners still show.
    EXPECT_EQ(request["filter"]["rule"], "excluding");
    // Under wine, a Linux parent has no process id on the Windows side: it reads as 0.
    const int parent = testing::underWine(program()) ? 0 : getpid();
    EXPECT_EQ(request["filter"]["applications"], nlohmann::json::array({parent}));
    EXPECT_EQ(request["filter"]["exceptingWindows"], 0);
    EXPECT_EQ(request["configuration"]["width"], c.width) << c.args[3];
    EXPECT_EQ(request["configuration"]["height"], c.height) << c.args[3];
  }
}

TEST_P(CaptureControl, WindowChoiceConfiguration) {
  const auto request = streamRequest({"window", "102", "60", "900", "1"});
  EXPECT_EQ(request["filter"]["window"], 102);
  // 1280.5 x 720.9 scaled to 900 wide: 900 x 506.6, truncated to 506.
  EXPECT_EQ(request["configuration"],
            nlohmann::json::parse(R"({"width": 900, "height": 506, "intervalValue": 1,
              "intervalTimescale": 30, "pixelFormat": 1111970369, "showsCursor": true,
              "queueDepth": 3, "capturesAudio": true, "sampleRate": 48000, "channelCount": 2})"));
}

TEST_P(CaptureControl, FpsAndAudioFlags) {
  const struct {
    const char* fps;
    const char* audio;
    int timescale;
    bool capturesAudio;
  } cases[] = {{"0", "1", 1, true},
               {"-5", "true", 1, false},
               {"60", "0", 30, false},
               {"15", " 1", 15, false},
               {"30", "01", 30, false}};
  for (const auto& c : cases) {
    const auto request = streamRequest({"display", "1", c.fps, "320", c.audio});
    EXPECT_EQ(request["configuration"]["intervalTimescale"], c.timescale) << c.fps;
    EXPECT_EQ(request["configuration"]["capturesAudio"], c.capturesAudio) << c.audio;
  }
}

TEST_P(CaptureFrames, OnlyCompletePicturesAreEncoded) {
  // Of every four pictures only the first has the status 0 stored as a number.
  const Scenario scenario(R"({"stream": {"statuses": [0, 1, "0", null],
                                          "stopWithError": {"afterFrames": 12, "error":
                                            {"domain": "x", "code": 1, "description": "end"}}}})");
  ChildProcess child(capture({"display", "1", "30", "320", "0"}), scenario.env());
  const auto result = child.wait();
  const auto stream = tools::parseFrames(result.out);
  ASSERT_EQ(stream.frames.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stream.frames[static_cast<std::size_t>(i)].kind, 'V');
  EXPECT_EQ(stream.frames[3].kind, 'E');
}

TEST_P(CaptureFrames, AudioBuffersBecomeLittleEndianStereo) {
  const struct {
    const char* audio;
    std::string payload;
  } cases[] = {
      {R"({"frames": 2, "buffers": [[0.5, -0.5], [1.0, -1.0]]})",
       std::string("\xFF\x3F\xFF\x7F\x01\xC0\x01\x80", 8)},
      {R"({"frames": 1, "channels": 1, "buffers": [[0.25]]})", std::string("\xFF\x1F\xFF\x1F", 4)},
      {R"({"frames": 2, "buffers": [[1.5, -3.0], null]})",
       std::string("\xFF\x7F\x00\x00\x01\x80\x00\x00", 8)},
  };
  for (const auto& c : cases) {
    const Scenario scenario(std::string(R"({"stream": {"audio": )") + c.audio + "}}");
    ChildProcess child(capture({"display", "1", "1", "320", "1"}), scenario.env());
    ASSERT_TRUE(child.waitForStderr("STARTED\n", 5s));
    std::this_thread::sleep_for(300ms);
    child.closeStdin();
    const auto stream = tools::parseFrames(child.wait().out);
    std::size_t blocks = 0;
    for (const auto& frame : stream.frames) {
      if (frame.kind != 'A') continue;
      ++blocks;
      EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()), c.payload) << c.audio;
    }
    EXPECT_GT(blocks, 10u) << c.audio;
  }
}

TEST_P(CaptureFrames, VideoAndAudioInterleaveOnlyAtFrameBoundaries) {
  const Scenario scenario(R"({"stream": {"audio": {"frames": 48}}})");  // a block every 1 ms
  // 640 x 360 pictures: tens of kilobytes each, still made quickly by a sanitizer build on a
  // loaded machine.
  ChildProcess child(capture({"display", "69733378", "30", "640", "1"}), scenario.env());
  ASSERT_TRUE(child.waitForStderr("STARTED\n", 5s));
  std::this_thread::sleep_for(1500ms);
  child.closeStdin();
  const auto result = child.wait();
  const auto counts = checkStream(result.out, {640, 360}, 48 * 4);
  EXPECT_GE(counts.pictures, 5u);
  EXPECT_GT(counts.blocks, 100u);
}

// Resident memory of a process in KiB, from /proc.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_P(CaptureFrames, AStalledReaderDoesNotGrowMemory) {
  // 1080p pictures are 8 MB each: were they queued while the parent reads nothing, a second at
  // 30 fps would add 240 MB.
  const Scenario scenario;
  ChildProcess child(capture({"display", "69733378", "30", "1920", "1"}), scenario.env(),
                     {.readStdout = false});
  ASSERT_TRUE(child.waitForStderr("STARTED\n", 5s));
  std::this_thread::sleep_for(800ms);  // every pooled picture has been made by now
  const long before = residentKiB(child.pid());
  std::this_thread::sleep_for(1500ms);
  const long after = residentKiB(child.pid());
  child.resumeReadingStdout();
  ASSERT_TRUE(child.waitForStdout(2'000'000, 5s));  // the capture goes on once read again
  child.closeStdin();
  const auto result = child.wait();
  EXPECT_EQ(result.status, 0);
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 100 * 1024) << before << " KiB, then " << after << " KiB";
  EXPECT_FALSE(tools::parseFrames(result.out).corrupt);
}

SHARECAP_ON_SIMULATED_PROGRAMS(CaptureLifecycle);
SHARECAP_ON_SIMULATED_PROGRAMS(CaptureFrames);
SHARECAP_ON_SIMULATED_PROGRAMS(CaptureFailures);
SHARECAP_ON_SIMULATED_PROGRAMS(CaptureControl);

}  // namespace
}  // namespace sharecap
