// Which path a stream's pictures take: Windows.Graphics.Capture first, desktop duplication for a
// display, GDI last; a display or window that is not there opens none.
#include "platform/win/picture_sources.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <tuple>

#include "fake_gpu_capture.h"
#include "platform/win/content_query.h"

namespace sharecap::testing {
namespace {

using platform::win::PicturePath;

// Fake GPU paths, each set to open or refuse, show which path is chosen for a display or a window
// and which were asked on the way. The displays and windows themselves are real, since their ids
// have to be found before a path is tried. The fake notes each target before it answers, so
// refused attempts are seen too, and an empty list proves that no GPU path was asked.
struct Case {
  const char* name;
  bool window;
  bool graphicsCaptureOpens;
  bool duplicationOpens;
  PicturePath path;
  int duplicationOpened;  // how often duplication was asked
};

TEST(PictureSources, EachPathIsTakenInItsOrder) {
  const auto monitors = platform::win::queryMonitors();
  ASSERT_FALSE(monitors.empty());
  // The window has to exist for as long as the cases run, because a closed one gives an error
  // instead of a source.
  HWND window = CreateWindowExW(0, L"STATIC", L"Picture source", WS_POPUP | WS_VISIBLE, 10, 10, 200,
                                100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  const Case cases[] = {
      {"display, both paths", false, true, true, PicturePath::graphicsCapture, 0},
      {"display, duplication alone", false, false, true, PicturePath::duplication, 1},
      {"display, neither", false, false, false, PicturePath::gdi, 1},
      {"window, both paths", true, true, true, PicturePath::graphicsCapture, 0},
      {"window, no graphics capture", true, false, true, PicturePath::gdi, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case starts the counts at zero and the list of targets empty.
    FakeGpuCapture gpu;
    if (!c.graphicsCaptureOpens) gpu.graphicsCapture.refusal = refused("no graphics capture");
    if (!c.duplicationOpens) gpu.duplication.refusal = refused("no duplication");
    // Window handles have only 32 significant bits, even in a 64-bit process, so the narrowing
    // loses nothing.
    const std::uint32_t id =
        c.window ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window))
                 : monitors[0].id;
    PicturePath path{};
    auto opened = platform::win::openPictureSource(gpu, c.window, id, false, &path);
    ASSERT_TRUE(std::holds_alternative<platform::win::OpenedSource>(opened));
    EXPECT_EQ(path, c.path);
    // Zero for a window even when graphics capture refuses: duplication serves displays only, so a
    // window goes straight on to GDI.
    EXPECT_EQ(gpu.duplication.counts->opens, c.duplicationOpened);
    // Graphics capture is asked first in every case, so the first target is the one it was given,
    // whether or not it opened.
    ASSERT_FALSE(gpu.targets.empty());
    EXPECT_EQ(gpu.targets[0].window, c.window);
    EXPECT_EQ(gpu.targets[0].id, id);
    if (!c.window) {
      EXPECT_EQ(gpu.targets[0].monitor.width, monitors[0].rect.width);
    }
    // Windows.Graphics.Capture draws the cursor itself; the other paths leave it to the stream.
    EXPECT_EQ(std::get<platform::win::OpenedSource>(opened).drawsCursor,
              c.path == PicturePath::graphicsCapture);
  }
  DestroyWindow(window);
}

TEST(PictureSources, ADisplayOrWindowThatIsNotThereOpensNoPath) {
  const auto monitors = platform::win::queryMonitors();
  // Counts up from an arbitrary number until no display has it, so the test holds on whatever
  // displays the machine has.
  std::uint32_t missing = 12345;
  while (std::any_of(monitors.begin(), monitors.end(),
                     [missing](const auto& m) { return m.id == missing; })) {
    ++missing;
  }
  // Made only to be destroyed: its handle has the form of a real one but no longer names a window.
  HWND window = CreateWindowExW(0, L"STATIC", L"Closed", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                nullptr, nullptr);
  const auto closed = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
  DestroyWindow(window);
  for (const auto& [isWindow, id, text] :
       {std::tuple{false, missing, "is not there"},
        std::tuple{true, closed, "The window is no longer available"}}) {
    // Neither path refuses here, so an error can only come from the display or window itself.
    FakeGpuCapture gpu;
    auto opened = platform::win::openPictureSource(gpu, isWindow, id, false);
    ASSERT_TRUE(std::holds_alternative<platform::Error>(opened));
    // Looks for a part of the message, so the words around it may differ.
    EXPECT_NE(std::get<platform::Error>(opened).localizedDescription.find(text), std::string::npos);
    // The error came before either GPU path was asked.
    EXPECT_TRUE(gpu.targets.empty());
  }
}

}  // namespace
}  // namespace sharecap::testing
