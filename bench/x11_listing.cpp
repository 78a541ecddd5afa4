// x11_listing_bench: how long the X11 content query takes with 100 windows on a private X server,
// without a window manager and under openbox. Each query opens its own connection, probes the
// extensions, interns the atoms and walks the windows, as `sharecap list` does. Prints the
// median and the slowest of 20 queries, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/dispatch.h"
#include "desktop_client.h"
#include "platform/x11/x11_service.h"
#include "private_x_server.h"

using namespace std::chrono_literals;
using namespace sharecap;

namespace {

using Answer = std::pair<std::optional<platform::ShareableContent>, std::optional<platform::Error>>;

Answer query(platform::CaptureService& service) {
  return base::awaitCompletion<Answer>([&](std::function<void(Answer)> done) {
    service.getShareableContent(true, true, [done](auto content, auto error) {
      done({std::move(content), std::move(error)});
    });
  });
}

bool run(bool windowManager) {
  testing::PrivateXServer server({.width = 1920, .height = 1080, .windowManager = windowManager});
  if (!server.running()) {
    std::fprintf(stderr, "x11_listing_bench: %s\n", server.failure().c_str());
    return false;
  }
  setenv("DISPLAY", server.display().c_str(), 1);
  testing::DesktopClient client(server);
  for (int i = 0; i < 100; ++i) {
    const std::string description =
        std::to_string(10 + (i % 20) * 60) + " " + std::to_string(10 + (i / 20) * 150) +
        " 300 200 " + (i % 2 == 0 ? "204080" : "802040") + " title=Window%20" + std::to_string(i) +
        " class=bench,Bench" + std::to_string(i % 7);
    if (client.window(description) == 0) return false;
  }
  platform::x11::X11Service service;
  // Under a window manager, wait until it manages all of them.
  for (int i = 0; i < 100; ++i) {
    const auto answer = query(service);
    if (answer.first && answer.first->windows.size() >= 100) break;
    std::this_thread::sleep_for(100ms);
  }
  std::vector<double> ms;
  std::size_t listed = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = query(service);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (answer.first) listed = answer.first->windows.size();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("content query, %zu windows, %s: median %.2f ms, slowest %.2f ms\n", listed,
              windowManager ? "under openbox" : "no window manager", ms[ms.size() / 2], ms.back());
  return true;
}

}  // namespace

int main() { return run(false) && run(true) ? 0 : 1; }
