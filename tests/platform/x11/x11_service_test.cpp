// The X11 capture service in this process, on private X servers: what the content query finds
// (with and without a window manager), and how display streams deliver and stop.
#include "platform/x11/x11_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <semaphore>
#include <thread>

#include "base/dispatch.h"
#include "bounded_handover.h"
#include "desktop_client.h"
#include "platform/x11/content_query.h"
#include "private_x_server.h"

namespace sharecap::platform::x11 {
namespace {

using namespace std::chrono_literals;
using testing::DesktopClient;
using testing::PrivateXServer;
using testing::XServerOptions;

// A private server whose display this process's service uses.
class X11ServiceTest : public ::testing::Test {
 protected:
  // Tests call this before their first query. The service member already exists by then, so the
  // tests rely on it reading DISPLAY when it is asked for something, not when it is constructed.
  // The variable belongs to the whole process, and each call overwrites the value an earlier test
  // left.
  void start(XServerOptions options = {}) {
    server_ = std::make_unique<PrivateXServer>(options);
    ASSERT_TRUE(server_->running()) << server_->failure();
    setenv("DISPLAY", server_->display().c_str(), 1);
    client_ = std::make_unique<DesktopClient>(*server_);
  }

  ShareableContent query() {
    using Answer = std::pair<std::optional<ShareableContent>, std::optional<Error>>;
    // The service answers through a callback; this blocks the test thread until the callback has
    // delivered the content and error as one pair.
    auto answer = base::awaitCompletion<Answer>([this](std::function<void(Answer)> done) {
      service_.getShareableContent(true, true, [done](auto content, auto error) {
        done({std::move(content), std::move(error)});
      });
    });
    // The message is evaluated only when the expectation fails, which means an error is present,
    // so the optional is dereferenced only while it holds a value. The test then goes on with
    // empty content.
    EXPECT_FALSE(answer.second) << answer.second->localizedDescription;
    return answer.first.value_or(ShareableContent{});
  }

  // Queries until `ready` holds for the content (a window manager acts in its own time).
  ShareableContent queryUntil(const std::function<bool(const ShareableContent&)>& ready) {
    ShareableContent content;
    // At most 100 queries with 100 ms between them, so roughly ten seconds plus the queries' own
    // time. When that runs out the last content is returned although `ready` never held, so
    // callers still have to check what they waited for.
    for (int i = 0; i < 100; ++i) {
      content = query();
      if (ready(content)) break;
      std::this_thread::sleep_for(100ms);
    }
    return content;
  }

  // The pointer refers into `content.windows`: it is valid only while that content lives and is
  // not assigned anew. An id that is not listed gives nullptr.
  static const Window* find(const ShareableContent& content, std::uint32_t id) {
    for (const auto& w : content.windows) {
      if (w.windowID == id) return &w;
    }
    return nullptr;
  }

  // Members are destroyed in reverse order: the client goes first, then the server it was built
  // on, and the service last.
  X11Service service_;
  std::unique_ptr<PrivateXServer> server_;
  std::unique_ptr<DesktopClient> client_;
};

// A filter of the whole display: it excludes nobody, so every window shows.
DisplayFilter displayFilter(const Display& display) {
  DisplayFilter filter;
  filter.display = display;
  filter.rule = ApplicationRule::excluding;
  return filter;
}

// The kernel keeps at most 15 characters of a process's name in comm, so a longer program name
// comes back cut. getline drops the newline, and a process that is gone gives an empty string.
std::string processName(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

TEST_F(X11ServiceTest, WithoutAWindowManagerListsMappedTopLevelsTopmostFirst) {
  start();
  // Without a window manager each newly mapped window lands on top of the earlier ones, so the
  // creation order here is the stacking order from bottom to top.
  const auto alpha = client_->window(
      "10 20 300 200 FF0000 title=Alpha class=alpha,AppAlpha pid=1");  // a false claim
  // This name is given as the single Latin-1 byte E9, and there is no class, so the checks below
  // cover both the conversion to UTF-8 (C3 A9) and the fallback for the application's name.
  const auto beta = client_->window("400 20 300 200 00FF00 wmname=Bet%E9 type=dialog");
  const auto dock = client_->window("0 680 1280 40 333333 title=Panel type=dock");
  const auto tool = client_->window("800 300 200 100 0000FF title=Tools type=utility");
  const auto above = client_->window("800 450 200 100 0000FF title=Above state=above");
  // Compound text: the bytes ESC - F switch the upper half to ISO 8859-7, where E1 and E2 are the
  // Greek letters alpha and beta. In UTF-8 they become CE B1 and CE B2.
  const auto greek = client_->window("10 300 300 200 FFFF00 ctext=%1B-F%E1%E2");
  client_->window("500 500 200 200 FFFFFF title=Popup override=1");
  client_->window("600 500 200 200 FFFFFF title=Hidden unmapped=1");
  client_->window("0 0 1280 720 000000 title=Desk type=desktop");
  ASSERT_NE(greek, 0u);

  const ShareableContent content = query();
  // The ids are kept in the order of the answer, because the comparison checks the stacking order
  // as well as which windows are present.
  std::vector<std::uint32_t> ids;
  for (const auto& w : content.windows) ids.push_back(w.windowID);
  // The desktop window is left out (excludingDesktopWindows), the override-redirect and the
  // unmapped ones always.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{greek, above, tool, dock, beta, alpha}));

  const Window* a = find(content, alpha);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->title, "Alpha");
  EXPECT_EQ(a->windowLayer, 0);
  EXPECT_DOUBLE_EQ(a->frame.x, 10);
  EXPECT_DOUBLE_EQ(a->frame.y, 20);
  EXPECT_DOUBLE_EQ(a->frame.width, 300);
  EXPECT_DOUBLE_EQ(a->frame.height, 200);
  ASSERT_TRUE(a->owningApplication);
  // The server's word about the client's process beats the window's own claim.
  EXPECT_EQ(a->owningApplication->processID, client_->pid());
  // The application's name is the second part of `class=alpha,AppAlpha`, not the first.
  EXPECT_EQ(a->owningApplication->applicationName, "AppAlpha");

  const Window* b = find(content, beta);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->title, "Bet\xC3\xA9");
  EXPECT_EQ(b->windowLayer, 0);
  ASSERT_TRUE(b->owningApplication);
  // With no class on the window, the name of the client's process stands in.
  EXPECT_EQ(b->owningApplication->applicationName, processName(client_->pid()));

  EXPECT_EQ(find(content, greek)->title, "\xCE\xB1\xCE\xB2");
  // Type and state both decide the layer: a dock has its own, while a utility window and one with
  // the state above share the floating layer. The dialog checked earlier stays on layer 0 with
  // normal windows.
  EXPECT_EQ(find(content, dock)->windowLayer, kLayerDock);
  EXPECT_EQ(find(content, tool)->windowLayer, kLayerFloating);
  EXPECT_EQ(find(content, above)->windowLayer, kLayerFloating);

  // One application, listed once.
  ASSERT_EQ(content.applications.size(), 1u);
  // All the windows come from one client process, so they form one application even though only
  // one of them carries a class.
  EXPECT_EQ(content.applications[0].processID, client_->pid());

  ASSERT_EQ(content.displays.size(), 1u);
  EXPECT_EQ(content.displays[0].width, 1280);
  EXPECT_EQ(content.displays[0].height, 720);
}

TEST_F(X11ServiceTest, ATitleOverSixtyFourKibibytesIsCutOnACharacterBoundary) {
  start();
  // 80,000 euro signs of three bytes each: the first 64 KiB end inside the 21,846th.
  std::string encoded;
  for (int i = 0; i < 80000; ++i) encoded += "%E2%82%AC";
  const auto window = client_->window("10 20 300 200 FF0000 title=" + encoded);
  ASSERT_NE(window, 0u);
  const ShareableContent content = query();
  const Window* w = find(content, window);
  ASSERT_NE(w, nullptr);
  std::string expected;
  // 65536 / 3 is 21845 whole signs, or 65535 bytes. The one byte left under the limit would hold
  // only the start of the next sign, so it has to be dropped.
  for (int i = 0; i < 65536 / 3; ++i) expected += "\xE2\x82\xAC";
  EXPECT_EQ(w->title, expected);
}

TEST_F(X11ServiceTest, UnderAWindowManagerListsClientsOnTheCurrentDesktop) {
  start({.windowManager = true});
  const auto notes = client_->window("100 100 400 300 FF0000 title=Notes class=notes,Editor");
  const auto later = client_->window("600 100 300 200 00FF00 title=Later");
  // Desktops count from zero, so this is the second one, while the first is current. The value
  // 4294967295 (0xFFFFFFFF) on the next window is the window manager convention for all desktops.
  const auto away = client_->window("100 450 300 200 0000FF title=Away desktop=1");
  const auto everywhere =
      client_->window("500 450 300 200 FFFF00 title=Everywhere desktop=4294967295");
  ASSERT_NE(everywhere, 0u);

  // The manager adopts windows asynchronously, so one query straight after creating them could
  // miss some. The wait covers just the windows that should appear; the absent one is checked
  // afterwards.
  ShareableContent content = queryUntil([&](const ShareableContent& c) {
    return find(c, notes) && find(c, later) && find(c, everywhere);
  });
  const Window* n = find(content, notes);
  ASSERT_NE(n, nullptr) << "the reparented client is listed by its own id";
  EXPECT_EQ(n->title, "Notes");
  EXPECT_DOUBLE_EQ(n->frame.width, 400);
  EXPECT_DOUBLE_EQ(n->frame.height, 300);
  // In root coordinates, inside the manager's frame.
  EXPECT_GE(n->frame.x, 100);
  // The window asked for (100, 100), and the manager may shift it by the border and title bar of
  // its frame. The bounds allow up to 40 pixels across and 60 down without depending on a
  // particular theme.
  EXPECT_GE(n->frame.y, 100);
  EXPECT_LT(n->frame.x, 140);
  EXPECT_LT(n->frame.y, 160);
  EXPECT_EQ(n->owningApplication->applicationName, "Editor");
  EXPECT_EQ(find(content, away), nullptr) << "a window of another desktop is not on screen";
  ASSERT_NE(find(content, everywhere), nullptr);

  // Minimised: still there, but hidden.
  EXPECT_EQ(client_->command("iconify " + std::to_string(later)), "ok");
  // Assigning `content` invalidates `n`, which points into the old list, so it must not be used
  // from here on.
  content = queryUntil([&](const ShareableContent& c) { return !find(c, later); });
  EXPECT_EQ(find(content, later), nullptr);
  EXPECT_NE(find(content, notes), nullptr);
}

TEST_F(X11ServiceTest, MonitorsAreDisplaysNamedByTheirAtom) {
  start();
  ASSERT_TRUE(server_->addMonitor("left", 0, 0, 640, 720));
  ASSERT_TRUE(server_->addMonitor("right", 640, 0, 640, 720));
  const ShareableContent content = query();
  std::vector<std::uint32_t> ids;
  for (const auto& d : content.displays) {
    ids.push_back(d.displayID);
    // The list may hold other displays too, so the size is checked only for the two monitors added
    // here.
    if (d.displayID == PrivateXServer::displayId("left") ||
        d.displayID == PrivateXServer::displayId("right")) {
      EXPECT_EQ(d.width, 640);
      EXPECT_EQ(d.height, 720);
    }
  }
  const auto left = std::find(ids.begin(), ids.end(), PrivateXServer::displayId("left"));
  const auto right = std::find(ids.begin(), ids.end(), PrivateXServer::displayId("right"));
  ASSERT_NE(left, ids.end());
  ASSERT_NE(right, ids.end());
  // Both iterators point into `ids`, so this compares positions in the list. The assertions above
  // must come first, since an id that was not found would be the end iterator.
  EXPECT_LT(left, right) << "the server's order";
}

// Records what a stream hands over, and when the stream says it stopped.
class Recorder final : public StreamOutput, public StreamDelegate {
 public:
  void didOutputSampleBuffer(Stream&, const SampleBuffer& sample, StreamOutputType) override {
    // Samples arrive on the stream's queue while the test thread waits, so every access to the
    // recorded state takes the mutex.
    std::lock_guard lock(mutex_);
    samples_.push_back(sample);
    changed_.notify_all();
  }
  void didStopWithError(Stream&, const Error& error) override {
    std::lock_guard lock(mutex_);
    error_ = error;
    changed_.notify_all();
  }
  // Waits until a sample satisfies `match`; returns a copy of it.
  std::optional<SampleBuffer> waitFor(const std::function<bool(const SampleBuffer&)>& match,
                                      std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<SampleBuffer> found;
    changed_.wait_for(lock, timeout, [&] {
      // The search resumes where the last one ended, and samples that did not match are passed
      // over for good. With idle, complete, idle recorded, waiting for a complete one sets `seen_`
      // to 2, and a following wait for idle starts at the third sample. This lets a test demand
      // samples in sequence.
      for (std::size_t i = seen_; i < samples_.size(); ++i) {
        if (match(samples_[i])) {
          found = samples_[i];
          seen_ = i + 1;
          return true;
        }
      }
      seen_ = samples_.size();
      return false;
    });
    // Empty when the time ran out without a match.
    return found;
  }
  std::optional<Error> waitForError(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // The error is never cleared, so one that arrived before this call is returned at once. A
    // timeout gives an empty optional.
    changed_.wait_for(lock, timeout, [&] { return error_.has_value(); });
    return error_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SampleBuffer> samples_;
  // Index of the first sample that waitFor has not examined yet.
  std::size_t seen_ = 0;
  std::optional<Error> error_;
};

PictureStatus statusOf(const SampleBuffer& sample) { return sample.pictureInfo().status; }

// Runs startCapture or stopCapture and blocks until its completion handler has been called. An
// empty result means success, which is why callers assert that it is false.
std::optional<Error> call(Stream& stream, void (Stream::*operation)(CompletionHandler)) {
  return base::awaitCompletion<std::optional<Error>>(
      [&](std::function<void(std::optional<Error>)> done) {
        (stream.*operation)(std::move(done));
      });
}

StreamConfiguration smallConfiguration() {
  StreamConfiguration configuration;
  // Exactly half the 1280 x 720 screen in each direction, so screen coordinates halve in the
  // picture.
  configuration.width = 640;
  configuration.height = 360;
  // One thirtieth of a second between pictures, that is at most 30 a second.
  configuration.minimumFrameInterval = {1, 30};
  configuration.queueDepth = 3;
  return configuration;
}

TEST_F(X11ServiceTest, AStreamHandsOverABoundedNumberOfPictures) {
  start();
  const auto moving = client_->window("0 0 640 360 204080 title=Moving");
  // The window has to keep changing: a still screen yields idle samples, which carry no picture to
  // hand over.
  ASSERT_EQ(client_->command("animate " + std::to_string(moving) + " 60"), "ok");
  const ShareableContent content = query();
  ASSERT_FALSE(content.displays.empty());
  testing::expectBoundedHandover(service_, displayFilter(content.displays[0]),
                                 smallConfiguration());
}

TEST_F(X11ServiceTest, AStillScreenIsIdleAndAChangeComesWithItsArea) {
  start();
  // Covering the whole screen leaves this test in control of every change that shows.
  const auto window = client_->window("0 0 1280 720 000080 title=Still");
  const ShareableContent content = query();
  // The recorder is declared before the queue and the stream, so it is destroyed after both of
  // them and outlives their callbacks.
  Recorder recorder;
  base::SerialQueue queue("test.x11.screen");
  const auto stream =
      service_.makeStream(displayFilter(content.displays[0]), smallConfiguration(), recorder);
  ASSERT_FALSE(stream->addStreamOutput(recorder, StreamOutputType::screen, queue));
  ASSERT_FALSE(call(*stream, &Stream::startCapture));

  const auto first = recorder.waitFor(
      [](const SampleBuffer& s) { return statusOf(s) == PictureStatus::complete; });
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->pictureInfo().changedAreas) << "the first picture is all new";
  ASSERT_NE(first->imageBuffer(), nullptr);
  EXPECT_EQ(first->imageBuffer()->width(), 640);
  EXPECT_EQ(first->imageBuffer()->height(), 360);
  const auto idle =
      recorder.waitFor([](const SampleBuffer& s) { return statusOf(s) == PictureStatus::idle; });
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->imageBuffer(), nullptr);

  // 200 x 100 at (400, 200) of the 1280 x 720 screen is 100 x 50 at (200, 100) of the picture.
  ASSERT_EQ(client_->command("rect " + std::to_string(window) + " 400 200 200 100 FF0000"), "ok");
  // The idle sample was already consumed, so a complete picture found now is later than it and
  // stems from the rectangle just drawn.
  const auto changed = recorder.waitFor(
      [](const SampleBuffer& s) { return statusOf(s) == PictureStatus::complete; });
  ASSERT_TRUE(changed);
  const auto& rects = changed->pictureInfo().changedAreas;
  ASSERT_TRUE(rects);
  ASSERT_FALSE(rects->empty());
  // An inverted, empty box: the first rectangle replaces all four edges, and the later ones only
  // widen it to the union.
  std::int32_t x0 = 640, y0 = 360, x1 = 0, y1 = 0;
  for (const auto& r : *rects) {
    x0 = std::min(x0, r.x);
    y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.width);
    y1 = std::max(y1, r.y + r.height);
  }
  // The reported area must cover x 200 to 300 and y 100 to 150 but may be somewhat larger, hence
  // inequalities. Its width has to stay under half the picture.
  EXPECT_LE(x0, 200);
  EXPECT_LE(y0, 100);
  EXPECT_GE(x1, 300);
  EXPECT_GE(y1, 150);
  EXPECT_LT(x1 - x0, 320) << "the area is not the whole picture";
  const PixelBuffer* picture = changed->imageBuffer();
  ASSERT_NE(picture, nullptr);
  // Pixel (250, 125), the middle of the changed area: 200 + 100 / 2 and 100 + 50 / 2. A pixel
  // takes four bytes with blue first and red third, and rows are stepped by bytesPerRow because
  // they may be padded.
  const std::uint8_t* centre = picture->baseAddress() + 125 * picture->bytesPerRow() + 250 * 4;
  EXPECT_GT(centre[2], 200);  // red
  EXPECT_LT(centre[0], 60);

  ASSERT_FALSE(call(*stream, &Stream::stopCapture));
  const std::size_t atStop = recorder.count();
  // About nine picture intervals at 30 a second, long enough for a stream that was still running
  // to deliver something.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder.count(), atStop) << "a sample came after the stop's handler";
}

TEST_F(X11ServiceTest, AMonitorThatGoesAwayStopsItsStream) {
  start();
  ASSERT_TRUE(server_->addMonitor("extra", 0, 0, 640, 360));
  const ShareableContent content = query();
  const auto id = PrivateXServer::displayId("extra");
  const auto display = std::find_if(content.displays.begin(), content.displays.end(),
                                    [&](const Display& d) { return d.displayID == id; });
  ASSERT_NE(display, content.displays.end());
  Recorder recorder;
  base::SerialQueue queue("test.x11.screen");
  const auto stream = service_.makeStream(displayFilter(*display), smallConfiguration(), recorder);
  ASSERT_FALSE(stream->addStreamOutput(recorder, StreamOutputType::screen, queue));
  ASSERT_FALSE(call(*stream, &Stream::startCapture));
  // A first picture proves that capture is running, so the removal hits a live stream and not one
  // that is still starting.
  ASSERT_TRUE(recorder.waitFor(
      [](const SampleBuffer& s) { return statusOf(s) == PictureStatus::complete; }));
  ASSERT_TRUE(server_->removeMonitor("extra"));
  const auto error = recorder.waitForError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "sharecap.x11");
  EXPECT_NE(error->localizedDescription.find(server_->display()), std::string::npos)
      << error->localizedDescription;
  // The stream has already reported its end, so the result is not checked here.
  call(*stream, &Stream::stopCapture);
}

TEST_F(X11ServiceTest, SoundIsRefusedAndAMissingWindowFailsTheStartClearly) {
  start();
  const ShareableContent content = query();
  Recorder recorder;
  base::SerialQueue queue("test.x11.audio");
  const auto display =
      service_.makeStream(displayFilter(content.displays[0]), smallConfiguration(), recorder);
  // The refusal comes as soon as the output is added; this stream is never started.
  const auto sound = display->addStreamOutput(recorder, StreamOutputType::audio, queue);
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->localizedDescription, "Sound capture is not available");

  // Window 0 is never a window.
  const auto window =
      service_.makeStream(DesktopIndependentWindowFilter{}, smallConfiguration(), recorder);
  ASSERT_FALSE(window->addStreamOutput(recorder, StreamOutputType::screen, queue));
  // Making the stream and adding its output both succeed; the missing window is reported only by
  // the start. Stopping after that failed start gives no error.
  const auto refused = call(*window, &Stream::startCapture);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->localizedDescription, "The window is no longer available");
  EXPECT_FALSE(call(*window, &Stream::stopCapture));
}

TEST_F(X11ServiceTest, WithoutADisplayTheQueryFailsNamingIt) {
  // This test does not call start(), so no private server is running. With DISPLAY unset the
  // message has to name the variable, otherwise the display that could not be opened.
  for (const std::string display : {"", ":4093"}) {
    if (display.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display.c_str(), 1);
    }
    using Answer = std::pair<std::optional<ShareableContent>, std::optional<Error>>;
    auto answer = base::awaitCompletion<Answer>([this](std::function<void(Answer)> done) {
      service_.getShareableContent(true, true, [done](auto content, auto error) {
        done({std::move(content), std::move(error)});
      });
    });
    ASSERT_TRUE(answer.second) << display;
    EXPECT_FALSE(answer.first);
    EXPECT_NE(answer.second->localizedDescription.find(display.empty() ? "DISPLAY" : display),
              std::string::npos)
        << answer.second->localizedDescription;
  }
}

}  // namespace
}  // namespace sharecap::platform::x11
