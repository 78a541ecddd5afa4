// The PipeWire consumer of the Wayland backend against a producer of the test's own, on a private
// PipeWire (with its session manager, which links the two): a compositor that sends damage, and a
// consumer too slow to read every buffer.
#include "platform/portal/pipewire_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "private_sound_server.h"

namespace sharecap::platform::portal {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kWidth = 64;
constexpr std::int32_t kHeight = 48;
constexpr std::int32_t kStride = kWidth * 4;
constexpr std::int32_t kStripRows = 4;  // each picture repaints one strip of rows
constexpr std::uint32_t kRegions = 4;

// A PipeWire video source that, driven by its own timer, repaints one strip of rows of its
// picture at a time (cycling down the picture) and sends the whole picture with only that strip
// as its damage. Its buffers are PipeWire's, or, with `memfdBuffers`, memfds of its own sealed
// against resizing, as mutter's are.
class DamageProducer {
 public:
  explicit DamageProducer(const std::string& runtime, bool memfdBuffers = false)
      : memfd_(memfdBuffers) {
    loop_ = pw_thread_loop_new("test-producer", nullptr);
    pw_thread_loop_lock(loop_);
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = onStateChanged;
      e.param_changed = onParamChanged;
      e.add_buffer = onAddBuffer;
      e.remove_buffer = onRemoveBuffer;
      return e;
    }();
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Source", PW_KEY_MEDIA_CLASS,
        "Video/Source", PW_KEY_NODE_NAME, "sharecap-test-producer", PW_KEY_REMOTE_NAME,
        (runtime + "/pipewire-0").c_str(), nullptr);
    stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "sharecap-test-producer",
                                   properties, &events, this);
    std::array<std::uint8_t, 1024> storage{};
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), storage.size());
    spa_rectangle size = SPA_RECTANGLE(kWidth, kHeight);
    spa_fraction rate = SPA_FRACTION(60, 1);
    spa_video_info_raw info{};
    info.format = SPA_VIDEO_FORMAT_BGRx;
    info.size = size;
    info.framerate = rate;
    const spa_pod* format = spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &info);
    pw_stream_connect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                     (memfd_ ? PW_STREAM_FLAG_ALLOC_BUFFERS : 0)),
        &format, 1);
    timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), onTimer, this);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_start(loop_);
  }

  ~DamageProducer() {
    pw_thread_loop_stop(loop_);
    pw_stream_destroy(stream_);
    pw_thread_loop_destroy(loop_);
  }

  // The node's id once the stream is ready for a consumer; 0 until then.
  std::uint32_t nodeId() {
    pw_thread_loop_lock(loop_);
    const std::uint32_t id = ready_ ? pw_stream_get_node_id(stream_) : 0;
    pw_thread_loop_unlock(loop_);
    return id == SPA_ID_INVALID ? 0 : id;
  }

  // Starts repainting, every `period`, and stops after `count` pictures.
  void run(std::chrono::milliseconds period, std::uint32_t count = UINT32_MAX) {
    pw_thread_loop_lock(loop_);
    limit_ = count;
    timespec value{0, 1000000};
    timespec interval{0, static_cast<long>(period.count()) * 1000000};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &value, &interval, false);
    pw_thread_loop_unlock(loop_);
  }

  std::uint32_t sent() {
    pw_thread_loop_lock(loop_);
    const std::uint32_t count = sent_;
    pw_thread_loop_unlock(loop_);
    return count;
  }

  // Offers `format` alone from now on, which makes the link agree on it anew: the consumer is
  // given the new format and new buffers, the old ones taken away.
  void offer(spa_video_format format) {
    pw_thread_loop_lock(loop_);
    std::array<std::uint8_t, 1024> storage{};
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), storage.size());
    spa_video_info_raw info{};
    info.format = format;
    info.size = SPA_RECTANGLE(kWidth, kHeight);
    info.framerate = SPA_FRACTION(60, 1);
    const spa_pod* param = spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &info);
    pw_stream_update_params(stream_, &param, 1);
    pw_thread_loop_unlock(loop_);
  }

  // The picture as it was last painted.
  std::vector<std::uint8_t> picture() {
    pw_thread_loop_lock(loop_);
    std::vector<std::uint8_t> copy = picture_;
    pw_thread_loop_unlock(loop_);
    return copy;
  }

 private:
  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<DamageProducer*>(data);
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) self->ready_ = true;
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<DamageProducer*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    std::array<std::uint8_t, 1024> storage{};
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), storage.size());
    const auto region = static_cast<std::int32_t>(sizeof(spa_meta_region));
    std::array<const spa_pod*, 3> params{
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(kStride * kHeight), SPA_PARAM_BUFFERS_stride,
            SPA_POD_Int(kStride), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
        static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(region * kRegions, region, region * kRegions))),
    };
    pw_stream_update_params(self->stream_, params.data(), params.size());
  }

  static void onAddBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<DamageProducer*>(data);
    if (!self->memfd_ || buffer->buffer->n_datas < 1) return;
    spa_data& d = buffer->buffer->datas[0];
    const auto size = static_cast<std::size_t>(kStride * kHeight);
    const int fd = memfd_create("sharecap-test-producer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
      close(fd);
      return;
    }
    d.type = SPA_DATA_MemFd;
    d.flags = SPA_DATA_FLAG_READABLE;
    d.fd = fd;
    d.mapoffset = 0;
    d.maxsize = static_cast<std::uint32_t>(size);
    d.data = memory;
  }

  static void onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<DamageProducer*>(data);
    if (!self->memfd_ || buffer->buffer->n_datas < 1) return;
    spa_data& d = buffer->buffer->datas[0];
    if (d.data != nullptr) munmap(d.data, d.maxsize);
    if (d.fd >= 0) close(static_cast<int>(d.fd));
    d.data = nullptr;
    d.fd = -1;
  }

  static void onTimer(void* data, std::uint64_t) {
    auto* self = static_cast<DamageProducer*>(data);
    if (self->sent_ >= self->limit_) return;
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
    if (buffer == nullptr) return;  // every buffer is out: nothing changes on screen meanwhile
    spa_buffer* b = buffer->buffer;
    if (b->n_datas < 1 || b->datas[0].data == nullptr ||
        b->datas[0].maxsize < static_cast<std::uint32_t>(kStride * kHeight)) {
      pw_stream_queue_buffer(self->stream_, buffer);
      return;
    }
    self->paintNext();
    std::memcpy(b->datas[0].data, self->picture_.data(), self->picture_.size());
    b->datas[0].chunk->offset = 0;
    b->datas[0].chunk->size = kStride * kHeight;
    b->datas[0].chunk->stride = kStride;
    b->datas[0].chunk->flags = 0;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
      *header = spa_meta_header{};
      header->seq = self->sent_;
    }
    if (spa_meta* damage = spa_buffer_find_meta(b, SPA_META_VideoDamage)) {
      auto* regions = static_cast<spa_meta_region*>(damage->data);
      const std::size_t count = damage->size / sizeof(spa_meta_region);
      std::memset(regions, 0, damage->size);
      if (count > 0) {
        regions[0].region = SPA_REGION(0, self->strip_ * kStripRows, kWidth, kStripRows);
      }
    }
    pw_stream_queue_buffer(self->stream_, buffer);
  }

  // Repaints the next strip with colours of the picture's number.
  void paintNext() {
    ++sent_;
    strip_ = (strip_ + 1) % (kHeight / kStripRows);
    for (std::int32_t y = strip_ * kStripRows; y < (strip_ + 1) * kStripRows; ++y) {
      for (std::int32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &picture_[static_cast<std::size_t>(y * kStride + x * 4)];
        p[0] = static_cast<std::uint8_t>(sent_ * 37 + x);
        p[1] = static_cast<std::uint8_t>(sent_ * 11 + y);
        p[2] = static_cast<std::uint8_t>(sent_ * 5);
        p[3] = 255;
      }
    }
  }

  bool memfd_ = false;
  pw_thread_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_source* timer_ = nullptr;
  bool ready_ = false;
  std::uint32_t sent_ = 0;
  std::uint32_t limit_ = UINT32_MAX;
  std::int32_t strip_ = -1;
  std::vector<std::uint8_t> picture_ = std::vector<std::uint8_t>(kStride * kHeight, 0);
};

int connectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a consumer that trusts the changed areas makes of the pictures: it copies only those areas
// into the picture it keeps (the whole picture when there are none), as the band encoder reuses
// the bands outside them. Each picture is checked against the kept one after the copy.
struct TrustingConsumer {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::uint8_t> kept = std::vector<std::uint8_t>(kStride * kHeight, 0);
  int pictures = 0;
  int withAreas = 0;
  int staleRows = 0;

  void take(const SourcePicture& picture, const std::optional<std::vector<PixelRect>>& changed) {
    // The first picture is read slowly, so that the producer's next buffers queue up.
    if (pictures == 0) std::this_thread::sleep_for(400ms);
    std::lock_guard lock(mutex);
    ASSERT_EQ(picture.width, kWidth);
    ASSERT_EQ(picture.height, kHeight);
    const auto row = [&](std::int32_t y) { return picture.pixels + y * picture.bytesPerRow; };
    if (!changed) {
      for (std::int32_t y = 0; y < kHeight; ++y) std::memcpy(&kept[y * kStride], row(y), kStride);
    } else {
      ++withAreas;
      for (const PixelRect& r : *changed) {
        for (std::int32_t y = std::max(r.y, 0); y < std::min(r.y + r.height, kHeight); ++y) {
          const std::int32_t x0 = std::max(r.x, 0);
          const std::int32_t x1 = std::min(r.x + r.width, kWidth);
          if (x1 > x0) std::memcpy(&kept[y * kStride + x0 * 4], row(y) + x0 * 4, (x1 - x0) * 4);
        }
      }
    }
    for (std::int32_t y = 0; y < kHeight; ++y) {
      if (std::memcmp(&kept[y * kStride], row(y), kStride) != 0) ++staleRows;
    }
    ++pictures;
    arrived.notify_all();
  }
};

// A private PipeWire with the test's producer on it, and the capture of that producer.
class PipeWireCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ready()) GTEST_SKIP() << "no private PipeWire: " << server_.log();
    runtime_ = server_.runtimeDirectory();
    pw_init(nullptr, nullptr);
    setenv("PIPEWIRE_RUNTIME_DIR", runtime_.c_str(), 1);
    producer_.emplace(runtime_, memfdBuffers_);
    for (int i = 0; i < 500 && (node_ = producer_->nodeId()) == 0; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_NE(node_, 0u) << server_.log();
  }

  // Starts the capture of the producer, at most `fps` pictures a second.
  void capture(std::int32_t fps, PictureCallbacks callbacks) {
    callbacks.failed = [](const Error& error) { ADD_FAILURE() << error.localizedDescription; };
    auto started = PipeWireCapture::start(connectTo(runtime_ + "/pipewire-0"), node_, fps,
                                          std::move(callbacks));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PipeWireCapture>>(started))
        << std::get<Error>(started).localizedDescription;
    capture_ = std::move(std::get<std::unique_ptr<PipeWireCapture>>(started));
  }

  testing::PrivateSoundServer server_{testing::SoundServerKind::pipewire};
  bool memfdBuffers_ = false;  // set by a subclass before SetUp
  std::string runtime_;
  std::optional<DamageProducer> producer_;
  std::uint32_t node_ = 0;
  std::unique_ptr<PipeWireCapture> capture_;
};

// Buffers the consumer passes over unread still count: their damage reaches the next picture it
// reads, so that a consumer trusting the areas has no stale row.
TEST_F(PipeWireCaptureTest, DamageOfBuffersPassedOverReachesTheNextPicture) {
  TrustingConsumer consumer;
  PictureCallbacks callbacks;
  callbacks.picture = [&consumer](const SourcePicture& picture,
                                  const std::optional<std::vector<PixelRect>>& changed) {
    consumer.take(picture, changed);
  };
  ASSERT_NO_FATAL_FAILURE(capture(60, std::move(callbacks)));
  producer_->run(10ms);
  {
    std::unique_lock lock(consumer.mutex);
    consumer.arrived.wait_for(lock, 15s, [&] { return consumer.pictures >= 20; });
  }
  capture_.reset();
  std::lock_guard lock(consumer.mutex);
  ASSERT_GE(consumer.pictures, 20) << "sent " << producer_->sent() << "\n" << server_.log();
  // Buffers were passed over (the slow first picture let them queue up), and areas were given.
  EXPECT_GT(producer_->sent(), static_cast<std::uint32_t>(consumer.pictures));
  EXPECT_GT(consumer.withAreas, 0) << "no picture came with areas";
  EXPECT_EQ(consumer.staleRows, 0)
      << "of " << consumer.pictures << " pictures, " << consumer.withAreas << " with areas";
}

// A producer that sends far faster than the rate asked for (as a compositor that ignores the
// stream's maximum rate) still gives at most that many pictures a second, and the last picture
// of its burst arrives, after it has stopped sending.
TEST_F(PipeWireCaptureTest, PicturesComeAtMostAtTheAskedRateAndTheLastOneArrives) {
  constexpr std::int32_t kFps = 10;
  constexpr std::uint32_t kSent = 300;  // every 5 ms: 1.5 s
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<std::uint8_t> last;
  PictureCallbacks callbacks;
  callbacks.picture = [&](const SourcePicture& picture,
                          const std::optional<std::vector<PixelRect>>&) {
    std::lock_guard lock(mutex);
    times.push_back(std::chrono::steady_clock::now());
    last.resize(static_cast<std::size_t>(kStride * kHeight));
    for (std::int32_t y = 0; y < std::min(picture.height, kHeight); ++y) {
      std::memcpy(&last[y * kStride], picture.pixels + y * picture.bytesPerRow, kStride);
    }
  };
  ASSERT_NO_FATAL_FAILURE(capture(kFps, std::move(callbacks)));
  producer_->run(5ms, kSent);
  for (int i = 0; i < 1500 && producer_->sent() < kSent; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(producer_->sent(), kSent) << server_.log();
  const std::vector<std::uint8_t> painted = producer_->picture();
  std::this_thread::sleep_for(1s);  // a slot comes within 1/kFps s
  capture_.reset();
  std::lock_guard lock(mutex);
  ASSERT_GE(times.size(), 2u);
  const double seconds = std::chrono::duration<double>(times.back() - times.front()).count();
  // At most kFps a second, with room for timers that fire late and a slot that comes again
  // after a late one.
  EXPECT_LE(static_cast<double>(times.size()), 1.5 * kFps * seconds + 3)
      << times.size() << " pictures in " << seconds << " s";
  EXPECT_TRUE(last == painted) << "the last picture sent did not arrive";
}

// Pictures the consumer keeps stay as they were while it holds them: the producer paints on in
// its other buffers (two are always left to it, so it never stops), the stream agrees on a new
// format and takes the old buffers away, and the stream ends; each buffer goes back to the
// producer once let go of.
// The same with a producer whose buffers are memfds of its own, as mutter's are: only those can be
// kept beyond the call.
class PipeWireMemfdCaptureTest : public PipeWireCaptureTest {
 protected:
  PipeWireMemfdCaptureTest() { memfdBuffers_ = true; }
};

TEST_F(PipeWireMemfdCaptureTest, KeptPicturesStayAsTheyWereUntilLetGo) {
  struct Kept {
    std::shared_ptr<const void> keep;
    const std::uint8_t* pixels;
    std::size_t bytesPerRow;
    std::vector<std::uint8_t> seen;  // the rows as they were when handed over
  };
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Kept> kept;
  int pictures = 0;
  int lentOnly = 0;
  bool keepMore = true;
  PictureCallbacks callbacks;
  callbacks.picture = [&](const SourcePicture& picture,
                          const std::optional<std::vector<PixelRect>>&) {
    std::lock_guard lock(mutex);
    ++pictures;
    arrived.notify_all();
    if (!picture.keep) {
      ++lentOnly;
      return;
    }
    if (!keepMore) return;
    Kept k{picture.keep, picture.pixels, picture.bytesPerRow, {}};
    for (std::int32_t y = 0; y < kHeight; ++y) {
      const std::uint8_t* row = picture.pixels + y * picture.bytesPerRow;
      k.seen.insert(k.seen.end(), row, row + kStride);
    }
    kept.push_back(std::move(k));
  };
  const auto unchanged = [&] {
    int changedRows = 0;
    for (const Kept& k : kept) {
      for (std::int32_t y = 0; y < kHeight; ++y) {
        if (std::memcmp(k.pixels + y * k.bytesPerRow, &k.seen[y * kStride], kStride) != 0) {
          ++changedRows;
        }
      }
    }
    return changedRows;
  };
  const auto waitFor = [&](int count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 15s, [&] { return pictures >= count; });
  };
  ASSERT_NO_FATAL_FAILURE(capture(60, std::move(callbacks)));
  producer_->run(10ms);
  // The producer's 8 buffers: at most 6 can be kept, and it paints on in the other two.
  ASSERT_TRUE(waitFor(30)) << "sent " << producer_->sent() << "\n" << server_.log();
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(kept.size(), 1u);
    EXPECT_LE(kept.size(), 6u);
    EXPECT_GT(lentOnly, 0);
    EXPECT_EQ(unchanged(), 0) << "a kept picture was painted over";
  }
  producer_->offer(SPA_VIDEO_FORMAT_BGRA);
  const int before = [&] {
    std::lock_guard lock(mutex);
    return pictures;
  }();
  ASSERT_TRUE(waitFor(before + 20)) << server_.log();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(unchanged(), 0) << "a kept picture changed with the new format";
    // Let go of them all: their buffers go back, and new pictures are kept again.
    kept.clear();
  }
  const int released = [&] {
    std::lock_guard lock(mutex);
    return pictures;
  }();
  ASSERT_TRUE(waitFor(released + 10)) << server_.log();
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(kept.size(), 1u) << "nothing could be kept once the others were let go of";
    keepMore = false;
  }
  // The stream's end: what is still held stays readable and unchanged, and can be let go after.
  capture_.reset();
  std::lock_guard lock(mutex);
  EXPECT_EQ(unchanged(), 0) << "a kept picture changed when the stream ended";
  kept.clear();
}

}  // namespace
}  // namespace sharecap::platform::portal
