// `capture window 0` on a Wayland desktop: the window the user picks in the portal's dialog.
// GNOME's portal takes its window list from GNOME Shell, which a bare mutter does not run, so no
// window can be picked in a real dialog here; the portal's answers come from a scripted portal on
// a private bus instead, and the window's pictures from a PipeWire video source of this test's
// own on the private desktop's PipeWire. The compositor (mutter) gives the outputs.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <turbojpeg.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "frame_parser.h"
#include "private_gnome_session.h"
#include "scripted_portal.h"

namespace sharecap::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFirstToken = "6a2f41a3-c54c-fce8-32d2-0324e1c32e22";
constexpr const char* kSecondToken = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A PipeWire video source that stands for a window's cast: one colour (RRGGBB, which is the
// little-endian word of a BGRx pixel), in a size that it can change while it streams (the
// compositor renegotiates the format when the window is resized).
class WindowProducer {
 public:
  WindowProducer(const std::string& runtime, int width, int height, std::uint32_t colour)
      : width_(width), height_(height), colour_(colour) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("test-window", nullptr);
    pw_thread_loop_lock(loop_);
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<WindowProducer*>(data);
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
          self->ready_ = true;
        }
      };
      e.param_changed = onParamChanged;
      return e;
    }();
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, "sharecap-test-window",
        PW_KEY_REMOTE_NAME, (runtime + "/pipewire-0").c_str(), nullptr);
    stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "sharecap-test-window",
                                   properties, &events, this);
    std::array<std::uint8_t, 1024> storage{};
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), storage.size());
    const spa_pod* format = formatOf(b);
    pw_stream_connect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), &format,
        1);
    timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), onTimer, this);
    timespec value{0, 1000000};
    timespec interval{0, 50000000};  // 20 pictures a second
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &value, &interval, false);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_start(loop_);
  }

  // Ends the cast, as closing the window does.
  ~WindowProducer() { close(); }
  void close() {
    if (loop_ == nullptr) return;
    pw_thread_loop_stop(loop_);
    pw_stream_destroy(stream_);
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
  }

  // The node's id once it is ready for a consumer; 0 until then.
  std::uint32_t nodeId() {
    pw_thread_loop_lock(loop_);
    const std::uint32_t id = ready_ ? pw_stream_get_node_id(stream_) : 0;
    pw_thread_loop_unlock(loop_);
    return id == SPA_ID_INVALID ? 0 : id;
  }

  // The window takes a new size and colour: the stream's format is offered anew.
  void resize(int width, int height, std::uint32_t colour) {
    pw_thread_loop_lock(loop_);
    width_ = width;
    height_ = height;
    colour_ = colour;
    std::array<std::uint8_t, 1024> storage{};
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), storage.size());
    const spa_pod* format = formatOf(b);
    pw_stream_update_params(stream_, &format, 1);
    pw_thread_loop_unlock(loop_);
  }

 private:
  const spa_pod* formatOf(spa_pod_builder& b) const {
    spa_video_info_raw info{};
    info.format = SPA_VIDEO_FORMAT_BGRx;
    info.size =
        SPA_RECTANGLE(static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_));
    info.framerate = SPA_FRACTION(20, 1);
    return spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &info);
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<WindowProducer*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->negotiatedWidth_ = static_cast<int>(info.size.width);
    self->negotiatedHeight_ = static_cast<int>(info.size.height);
    const int stride = self->negotiatedWidth_ * 4;
    std::array<std::uint8_t, 1024> storage{};
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), storage.size());
    const auto* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * self->negotiatedHeight_),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    pw_stream_update_params(self->stream_, &buffers, 1);
  }

  static void onTimer(void* data, std::uint64_t) {
    auto* self = static_cast<WindowProducer*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
    if (buffer == nullptr) return;
    spa_data& d = buffer->buffer->datas[0];
    const int width = self->negotiatedWidth_;
    const int height = self->negotiatedHeight_;
    const auto size = static_cast<std::uint32_t>(width * height * 4);
    if (d.data != nullptr && d.maxsize >= size) {
      auto* pixels = static_cast<std::uint32_t*>(d.data);
      for (std::uint32_t i = 0; i < size / 4; ++i) pixels[i] = self->colour_;
      d.chunk->offset = 0;
      d.chunk->size = size;
      d.chunk->stride = width * 4;
      d.chunk->flags = 0;
    }
    pw_stream_queue_buffer(self->stream_, buffer);
  }

  pw_thread_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_source* timer_ = nullptr;
  bool ready_ = false;
  int width_, height_;  // offered
  std::uint32_t colour_;
  int negotiatedWidth_ = 0, negotiatedHeight_ = 0;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  // Whether the pixel at (x, y) is near the colour `hex` (RRGGBB); JPEG is lossy.
  bool near(int x, int y, std::uint32_t hex) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    const int want[3] = {static_cast<int>(hex >> 16 & 255), static_cast<int>(hex >> 8 & 255),
                         static_cast<int>(hex & 255)};
    for (int c = 0; c < 3; ++c) {
      if (std::abs(rgb[i + c] - want[c]) > 24) return false;
    }
    return true;
  }
};

std::vector<Picture> pictures(const tools::ParsedStream& stream) {
  std::vector<Picture> out;
  tjhandle decoder = tjInitDecompress();
  for (const auto& frame : stream.frames) {
    if (frame.kind != 'V') continue;
    Picture picture;
    int subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(decoder, frame.payload.data(), frame.payload.size(), &picture.width,
                            &picture.height, &subsampling, &colourspace) == 0) {
      picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
      tjDecompress2(decoder, frame.payload.data(), frame.payload.size(), picture.rgb.data(),
                    picture.width, 0, picture.height, TJPF_RGB, 0);
    }
    out.push_back(std::move(picture));
  }
  tjDestroy(decoder);
  return out;
}

std::string errorText(const tools::ParsedStream& stream) {
  for (const auto& frame : stream.frames) {
    if (frame.kind == 'E') return std::string(frame.payload.begin(), frame.payload.end());
  }
  return "";
}

// The calls of one method that the portal logged, their options parsed.
std::vector<nlohmann::json> optionsOf(const ScriptedPortal& portal, const std::string& method) {
  std::vector<nlohmann::json> found;
  for (const auto& line : portal.calls()) {
    auto call = nlohmann::json::parse(line);
    if (call["method"] == method) found.push_back(call["options"]);
  }
  return found;
}

std::string readToken(const std::string& stateHome, const std::string& name) {
  std::ifstream file(stateHome + "/sharecap/" + name);
  std::string token;
  std::getline(file, token);
  return token;
}

std::vector<std::string> captureWindowZero(int maxWidth = 640) {
  return {SHARECAP_PATH, "capture", "window", "0", "10", std::to_string(maxWidth), "0"};
}

// A capture whose standard input stays open: its own end, not the end of input, ends it.
ProcessResult captureToItsEnd(const std::map<std::string, std::string>& environment) {
  ChildProcess capture(captureWindowZero(), environment);
  return capture.wait(15000ms);
}

class WaylandPickedWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new PrivateGnomeSession("2040c0"); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(session_->ready()) << session_->log(); }

  // The environment of a sharecap process that meets `portal` on this desktop.
  static std::map<std::string, std::string> environment(const ScriptedPortal& portal,
                                                        const std::string& stateHome) {
    auto env = session_->environment(stateHome);
    env["DBUS_SESSION_BUS_ADDRESS"] = portal.busAddress();
    // Under ThreadSanitizer the reports from inside GLib and PipeWire are suppressed.
    const char* options = std::getenv("TSAN_OPTIONS");
    env["TSAN_OPTIONS"] = std::string(options != nullptr ? options : "") +
                          " suppressions=" SHARECAP_TSAN_SUPPRESSIONS;
    return env;
  }
  static std::string runtime() { return session_->environment().at("XDG_RUNTIME_DIR"); }

  static PrivateGnomeSession* session_;
};
PrivateGnomeSession* WaylandPickedWindow::session_ = nullptr;

// The first capture asks the portal for one window, with the cursor drawn in and the permission
// kept; the token comes back under the picked window's own key (no display's), and the next
// capture sends it, with no dialog. The listing shows no window for it.
TEST_F(WaylandPickedWindow, AsksForOneWindowAndKeepsItsTokenUnderItsOwnKey) {
  const std::string stream = R"({"node": 42, "source_type": 2, "size": [300, 200]})";
  ScriptedPortal portal(std::string(R"({"start": {"restore_token": ")") + kFirstToken +
                        R"(", "streams": [)" + stream + R"(]}, "restored": {"restore_token": ")" +
                        kSecondToken + R"(", "streams": [)" + stream + "]}}");
  ASSERT_TRUE(portal.ready());
  TempDir state;
  const auto listed = runProcess({SHARECAP_PATH, "list"}, environment(portal, state.path()));
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_EQ(nlohmann::json::parse(listed.out)["windows"], nlohmann::json::array()) << listed.out;

  // This portal hands out no PipeWire: each capture ends right after the answer.
  const auto first = captureToItsEnd(environment(portal, state.path()));
  EXPECT_EQ(first.status, 2);
  EXPECT_EQ(first.err, "");
  auto selected = optionsOf(portal, "SelectSources");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0]["types"], 2) << "one window";
  EXPECT_EQ(selected[0]["multiple"], false);
  EXPECT_EQ(selected[0]["cursor_mode"], 2) << "the cursor drawn in";
  EXPECT_EQ(selected[0]["persist_mode"], 2);
  EXPECT_FALSE(selected[0].contains("restore_token"));
  EXPECT_EQ(readToken(state.path(), "picked-window.token"), kFirstToken);
  for (const auto& entry : std::filesystem::directory_iterator(state.path() + "/sharecap")) {
    EXPECT_EQ(entry.path().filename(), "picked-window.token");
  }

  const auto second = captureToItsEnd(environment(portal, state.path()));
  EXPECT_EQ(second.status, 2);
  selected = optionsOf(portal, "SelectSources");
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[1]["types"], 2);
  EXPECT_EQ(selected[1]["restore_token"], kFirstToken);
  EXPECT_EQ(optionsOf(portal, "Start").size(), 2u);
  EXPECT_EQ(readToken(state.path(), "picked-window.token"), kSecondToken);
}

// A kept token that does not restore the window shows the dialog again in a new session, never
// something else silently; a dialog cancelled is the answer. The portal's answers to the session
// that restores stand for what a desktop does.
TEST_F(WaylandPickedWindow, ATokenThatDoesNotRestoreTheWindowShowsTheDialogAgain) {
  struct Case {
    const char* what;
    std::string restored;  // Start's answer to the session that restores
    bool dialogAgain;
    std::string kept;  // the token kept afterwards
  };
  const std::string window = R"("streams": [{"node": 42, "source_type": 2}])";
  const std::vector<Case> cases = {
      {"the portal refuses the token", R"({"response": 2})", true, kSecondToken},
      {"a monitor restored in the window's place",
       std::string(R"({"restore_token": ")") + kFirstToken +
           R"(", "streams": [{"node": 42, "source_type": 1}]})",
       true, kSecondToken},
      {"the window is gone, and the dialog that the portal shows is cancelled",
       R"({"response": 1})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPortal portal(std::string(R"({"start": {"restore_token": ")") + kSecondToken +
                          R"(", )" + window + R"(}, "restored": )" + c.restored + "}");
    ASSERT_TRUE(portal.ready());
    TempDir state;
    std::filesystem::create_directories(state.path() + "/sharecap");
    std::ofstream(state.path() + "/sharecap/picked-window.token") << kFirstToken;
    const auto result = captureToItsEnd(environment(portal, state.path()));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "");
    const auto selected = optionsOf(portal, "SelectSources");
    ASSERT_EQ(selected.size(), c.dialogAgain ? 2u : 1u);
    EXPECT_EQ(selected[0]["restore_token"], kFirstToken);
    if (c.dialogAgain) {
      EXPECT_FALSE(selected[1].contains("restore_token"));
      EXPECT_EQ(selected[1]["types"], 2);
    } else {
      EXPECT_EQ(errorText(tools::parseFrames(result.out)), "PERMISSION_DENIED");
    }
    EXPECT_EQ(readToken(state.path(), "picked-window.token"), c.kept);
  }
}

// A cancelled dialog is a refused permission, as for a display; a portal that casts no windows
// has no window 0 to pick, which is then the window that does not exist.
TEST_F(WaylandPickedWindow, ACancelledDialogOrAPortalWithoutWindowsEndsWithItsError) {
  struct Case {
    const char* what;
    std::string script;
    std::string error;
    std::size_t selections;
  };
  const std::vector<Case> cases = {
      {"cancelled", R"({"start": {"response": 1}})", "PERMISSION_DENIED", 1},
      {"monitors only", R"({"types": 1})", "La finestra non è più disponibile", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPortal portal(c.script);
    ASSERT_TRUE(portal.ready());
    TempDir state;
    const auto result = captureToItsEnd(environment(portal, state.path()));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "");
    const auto stream = tools::parseFrames(result.out);
    ASSERT_EQ(stream.frames.size(), 1u);
    EXPECT_EQ(errorText(stream), c.error);
    EXPECT_EQ(optionsOf(portal, "SelectSources").size(), c.selections);
  }
}

// The picked window's pictures: sized from the window's own by the display's rule (never
// enlarged), a window resized meanwhile fitted into that first size, and the window closing ends
// the capture with an error.
TEST_F(WaylandPickedWindow, PicturesKeepTheWindowsFirstSizeUntilItCloses) {
  struct Case {
    int maxWidth;
    int width, height;  // of the pictures
  };
  for (const Case& c : {Case{640, 300, 200}, Case{151, 150, 100}}) {
    SCOPED_TRACE("maxWidth " + std::to_string(c.maxWidth));
    WindowProducer window(runtime(), 300, 200, 0x2040c0);
    std::uint32_t node = 0;
    for (int i = 0; i < 500 && (node = window.nodeId()) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(node, 0u) << session_->log();
    ScriptedPortal portal(std::string(R"({"pipewire": ")") + runtime() +
                          R"(/pipewire-0", "start": {"streams": [{"node": )" +
                          std::to_string(node) + R"(, "source_type": 2}]}})");
    ASSERT_TRUE(portal.ready());
    TempDir state;
    ChildProcess capture(captureWindowZero(c.maxWidth), environment(portal, state.path()));
    ASSERT_TRUE(capture.waitForStderr("STARTED\n", 15000ms));
    ASSERT_TRUE(capture.waitForStdout(100, 10000ms));
    // Twice as wide and half as high, in another colour.
    window.resize(600, 100, 0xe0a010);
    std::this_thread::sleep_for(1500ms);
    window.close();
    const auto result = capture.wait(15000ms);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 2);
    const auto stream = tools::parseFrames(result.out);
    ASSERT_FALSE(stream.frames.empty());
    EXPECT_EQ(stream.frames.back().kind, 'E');
    const auto shown = pictures(stream);
    ASSERT_GE(shown.size(), 2u);
    for (const Picture& picture : shown) {
      ASSERT_EQ(picture.width, c.width);
      ASSERT_EQ(picture.height, c.height);
    }
    EXPECT_TRUE(shown.front().near(c.width / 2, c.height / 2, 0x2040c0));
    EXPECT_TRUE(shown.front().near(2, 2, 0x2040c0));
    // Fitted: the whole width, a quarter of the height in the middle, black above and below.
    const Picture& last = shown.back();
    EXPECT_TRUE(last.near(c.width / 2, c.height / 2, 0xe0a010));
    EXPECT_TRUE(last.near(2, c.height / 2, 0xe0a010));
    EXPECT_TRUE(last.near(c.width / 2, 2, 0x000000));
    EXPECT_TRUE(last.near(c.width / 2, c.height - 3, 0x000000));
  }
}

}  // namespace
}  // namespace sharecap::testing
