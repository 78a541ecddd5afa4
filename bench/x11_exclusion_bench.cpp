// x11_exclusion_bench: what a display picture costs when a left-out window is on the monitor,
// against the same picture without one, side by side in one run on a private 1920 x 1080 Xvfb.
//
// The desktop: a full-screen window of another process beneath, two more windows, and a window of
// this benchmark's child (the application that the filter leaves out) of 800 x 600 in the middle,
// mapped only for the `one excluded` cases. Before each timed picture, and outside the timing,
// the window beneath is painted: a 400 x 300 rectangle that lies half under the left-out window
// (`area`), or all of it (`whole`). A timed picture is what the display stream does for it: the
// compositor's survey and changes, then the picture (the plain grab, or the composed one);
// `+jpeg` adds the JPEG encoding that every sent picture also costs. Each case starts with 2.5 s
// of untimed pictures, so that its compositor has settled every window's owner.
//
//   bare          the root's grab alone, as a stream whose filter leaves nothing out
//   none excluded the compositor with its left-out window unmapped: survey and plain grab
//   one excluded  the compositor composing the picture without the left-out window
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capture/jpeg_encoder.h"
#include "desktop_client.h"
#include "platform/x11/connection.h"
#include "platform/x11/content_query.h"
#include "platform/x11/exclusion_compositor.h"
#include "platform/x11/extensions.h"
#include "platform/x11/screen_grabber.h"
#include "private_x_server.h"

namespace {

namespace x11 = sharecap::platform::x11;
using sharecap::testing::DesktopClient;
using sharecap::testing::PrivateXServer;

struct Desk {
  Desk(DesktopClient& o, DesktopClient& c) : others(o), child(c) {}
  DesktopClient& others;
  DesktopClient& child;
  std::uint32_t beneath = 0;
  std::uint32_t excluded = 0;
  std::shared_ptr<x11::Connection> connection;
  x11::Extensions extensions;
  x11::Monitor monitor;
  std::unique_ptr<x11::ScreenGrabber> grabber;
  sharecap::capture::JpegEncoder encoder;
  int paint = 0;
};

enum class Kind { bare, noneExcluded, oneExcluded };
enum class Change { area, whole };

void repaint(Desk& desk, Change change) {
  static constexpr const char* colours[] = {"C08020", "2080C0"};
  const char* colour = colours[desk.paint++ % 2];
  if (change == Change::whole) {
    desk.others.command("fill " + std::to_string(desk.beneath) + " " + colour);
  } else {
    desk.others.command("rect " + std::to_string(desk.beneath) + " 400 300 400 300 " + colour);
  }
}

void picture(benchmark::State& state, Desk& desk, Kind kind, Change change, bool jpeg) {
  desk.child.command(std::string(kind == Kind::oneExcluded ? "map " : "unmap ") +
                     std::to_string(desk.excluded));
  std::unique_ptr<x11::ExclusionCompositor> compositor;
  if (kind != Kind::bare) {
    x11::WindowRule rule;
    rule.processes = {getpid()};
    compositor = std::make_unique<x11::ExclusionCompositor>(desk.connection, desk.extensions, rule);
  }
  std::vector<sharecap::platform::PixelRect> changed;
  const auto take = [&](bool whole) {
    changed.clear();
    if (compositor) compositor->collectChanges(desk.monitor, changed);
    auto result = compositor ? compositor->grab(*desk.grabber, desk.monitor, changed, whole)
                             : desk.grabber->grab(desk.monitor.x, desk.monitor.y);
    auto* image = std::get_if<x11::GrabbedImage>(&result);
    if (image == nullptr) {
      state.SkipWithError("no picture");
      return;
    }
    if (jpeg) {
      const sharecap::platform::PixelBuffer buffer(image->width, image->height, image->bytesPerRow,
                                                   image->pixels, image->backing);
      benchmark::DoNotOptimize(
          desk.encoder.encode(buffer, sharecap::capture::ColorSpace::sRGB, 0.7).size());
    }
  };
  // The first picture is whole. New windows without WM_STATE are asked about for their first two
  // seconds (a window manager may still be taking them over); the figures are for after that.
  take(true);
  const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < settled) {
    repaint(desk, change);
    take(false);
  }
  if (compositor) {
    const bool composed = compositor->lastMode() == x11::ExclusionCompositor::Mode::composed;
    if (composed != (kind == Kind::oneExcluded)) state.SkipWithError("wrong way of making it");
  }
  for (auto _ : state) {
    state.PauseTiming();
    repaint(desk, change);
    state.ResumeTiming();
    take(false);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PrivateXServer server({.width = 1920, .height = 1080});
  if (!server.running()) {
    std::fprintf(stderr, "x11_exclusion_bench: %s\n", server.failure().c_str());
    return 1;
  }
  setenv("DISPLAY", server.display().c_str(), 1);
  DesktopClient others(server);
  DesktopClient child(server, {.childOfTest = true});
  Desk desk(others, child);
  desk.beneath = others.window("0 0 1920 1080 304050 title=Desktop");
  others.window("80 80 700 500 E0E0E0 title=Editor");
  others.window("1300 200 500 700 405060 title=Terminal");
  desk.excluded = child.window("560 240 800 600 C04040 title=Sharer");
  auto opened = x11::Connection::open();
  if (desk.beneath == 0 || desk.excluded == 0 || !std::holds_alternative<x11::Connection>(opened)) {
    std::fprintf(stderr, "x11_exclusion_bench: no desktop\n");
    return 1;
  }
  desk.connection = std::make_shared<x11::Connection>(std::move(std::get<x11::Connection>(opened)));
  desk.extensions = x11::probeExtensions(desk.connection->get());
  desk.monitor = x11::queryMonitors(*desk.connection, desk.extensions).front();
  auto grabber =
      x11::ScreenGrabber::make(desk.connection, desk.extensions.shm, desk.connection->root(),
                               desk.monitor.width, desk.monitor.height, 3);
  if (!std::holds_alternative<x11::ScreenGrabber>(grabber)) return 1;
  desk.grabber =
      std::make_unique<x11::ScreenGrabber>(std::move(std::get<x11::ScreenGrabber>(grabber)));

  for (const bool jpeg : {false, true}) {
    for (const Change change : {Change::area, Change::whole}) {
      for (const auto& [kind, name] :
           {std::pair{Kind::bare, "bare"}, std::pair{Kind::noneExcluded, "none excluded"},
            std::pair{Kind::oneExcluded, "one excluded"}}) {
        const std::string label = std::string("BM_DisplayPicture/") +
                                  (change == Change::area ? "area/" : "whole/") + name +
                                  (jpeg ? "+jpeg" : "");
        benchmark::RegisterBenchmark(
            label.c_str(),
            [&desk, kind, change, jpeg](auto& state) { picture(state, desk, kind, change, jpeg); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(100);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
