// x11_latency_bench: how long a change on a private X screen takes to reach sharecap's standard
// output. A full-screen window of one colour is repainted with another, 40 times, on an otherwise
// still 1920 x 1080 screen; each time the clock runs from the repaint request until the first
// picture that shows the new colour has arrived whole. Prints the median, the 90th percentile and
// the largest time, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "child_process.h"
#include "desktop_client.h"
#include "live_capture.h"
#include "private_x_server.h"
#include "x11_programs.h"

using namespace std::chrono_literals;
using namespace sharecap::testing;

int main() {
  PrivateXServer server({.width = 1920, .height = 1080});
  if (!server.running()) {
    std::fprintf(stderr, "x11_latency_bench: %s\n", server.failure().c_str());
    return 1;
  }
  DesktopClient client(server);
  const auto window = client.window("0 0 1920 1080 000000 title=Latency");
  const auto listing = runProcess({kSharecap, "list"}, server.environment());
  const auto document = nlohmann::json::parse(listing.out, nullptr, false);
  if (window == 0 || document.is_discarded() || document["displays"].empty()) {
    std::fprintf(stderr, "x11_latency_bench: no window or display\n");
    return 1;
  }
  const auto display = document["displays"][0]["id"].get<std::uint32_t>();
  LiveCapture capture({kSharecap, "capture", "display", std::to_string(display), "30", "1920", "0"},
                      server.environment());
  if (!capture.waitForFrames(1, 10s)) return 1;
  std::this_thread::sleep_for(300ms);

  std::vector<double> milliseconds;
  const std::uint32_t colours[] = {0xC03020, 0x2060C0};
  for (int i = 0; i < 40; ++i) {
    const std::uint32_t colour = colours[i % 2];
    char hex[8];
    std::snprintf(hex, sizeof hex, "%06X", colour);
    const std::size_t before = capture.frames().size();
    const auto start = std::chrono::steady_clock::now();
    client.command("fill " + std::to_string(window) + " " + hex);
    bool seen = false;
    for (std::size_t count = before + 1; !seen && capture.waitForFrames(count, 5s); ++count) {
      const auto frames = capture.frames();
      const auto& frame = frames[count - 1];
      if (frame.frame.kind != 'V') continue;
      if (near(decodeJpeg(frame.frame.payload).at(400, 300), colour)) {
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(frame.arrived - start).count());
        seen = true;
      }
    }
    if (!seen) {
      const auto last = capture.lastPicture();
      std::fprintf(stderr, "x11_latency_bench: the change never arrived (%zu frames, %06X)\n",
                   capture.frames().size(), last.at(400, 300));
      return 1;
    }
    // A pause that is no multiple of the frame interval, so the changes fall all over it.
    std::this_thread::sleep_for(std::chrono::milliseconds(110 + 7 * (i % 5)));
  }
  capture.finish();
  std::sort(milliseconds.begin(), milliseconds.end());
  std::printf("change to standard output, %zu changes: median %.1f ms, 90%% %.1f ms, max %.1f ms\n",
              milliseconds.size(), milliseconds[milliseconds.size() / 2],
              milliseconds[milliseconds.size() * 9 / 10], milliseconds.back());
  return 0;
}
