#pragma once

// A sharecap capture process whose frames a test reads as they arrive, each with the time it
// came, so that it can check what the program sends and when.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame_parser.h"

namespace sharecap::testing {

struct TimedFrame {
  tools::Frame frame;
  std::chrono::steady_clock::time_point arrived;
};

// The text of the first 'E' frame; empty when there is none.
std::string errorText(const std::vector<TimedFrame>& frames);

// The sound of the 'A' frames: left and right as floats (full scale 1.0), each frame's payload
// size, and the time each frame arrived with the sample frames that had come by then.
struct Sound {
  std::vector<float> left;
  std::vector<float> right;
  std::vector<std::size_t> payloadSizes;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> arrivals;
  // The sample frames that had come `after` the first 'A' frame.
  std::size_t framesAt(std::chrono::steady_clock::duration after) const;
};
Sound soundOf(const std::vector<TimedFrame>& frames);

// A decoded 'V' picture: packed RGB rows.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  // The colour at (x, y) as 0xRRGGBB.
  std::uint32_t at(int x, int y) const;
};
// Decodes a JPEG; an empty picture when it is not one.
Picture decodeJpeg(const std::vector<std::uint8_t>& jpeg);
// True when each channel of `a` is within `tolerance` of `b`'s.
bool near(std::uint32_t a, std::uint32_t b, int tolerance = 24);

class LiveCapture {
 public:
  LiveCapture(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& environment);
  ~LiveCapture();  // kills the process if it still runs
  LiveCapture(const LiveCapture&) = delete;
  LiveCapture& operator=(const LiveCapture&) = delete;

  // Waits until `count` frames of any kind have arrived; false on time-out or at the end.
  bool waitForFrames(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<TimedFrame> frames();
  std::size_t pictureCount();
  // The newest picture, decoded; empty when none has come.
  Picture lastPicture();

  // Closes standard input (a graceful stop) and waits for the exit; the exit status, or -1 for
  // a signal or a time-out (then the process is killed).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end on its own; as finish() otherwise.
  int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string standardError();
  pid_t pid() const { return pid_; }

 private:
  void read(int fd, bool frames);

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  tools::FrameParser parser_;
  std::vector<TimedFrame> frames_;
  std::string err_;
  int open_ = 0;
  std::thread outReader_;
  std::thread errReader_;
};

}  // namespace sharecap::testing
