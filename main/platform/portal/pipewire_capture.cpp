#include "platform/portal/pipewire_capture.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/portal/portal_error.h"

namespace sharecap::platform::portal {

namespace {

// The most damage areas one buffer may carry; more than that and the producer reports the whole
// picture as changed.
constexpr std::uint32_t kMostDamageAreas = 16;
// The most areas gathered from several buffers for one picture; beyond that they become the one
// area that holds them all.
constexpr std::size_t kMostGatheredAreas = 4 * kMostDamageAreas;
// How long a stream that stopped streaming without being asked (its link gone with the session
// manager) may wait to be linked again (by a restarted session manager) before the capture ends.
constexpr std::int64_t kRelinkBoundSeconds = 5;
// The buffers always left to the producer, beside those the program holds, so that it can go on
// drawing pictures.
constexpr std::size_t kBuffersLeftToProducer = 2;

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

std::int64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * kNanosecondsPerSecond + now.tv_nsec;
}

void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

struct LoopDeleter {
  void operator()(pw_thread_loop* loop) const { pw_thread_loop_destroy(loop); }
};
struct ContextDeleter {
  void operator()(pw_context* context) const { pw_context_destroy(context); }
};
struct CoreDeleter {
  void operator()(pw_core* core) const { pw_core_disconnect(core); }
};
struct StreamDeleter {
  void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};
struct RegistryDeleter {
  void operator()(pw_registry* registry) const {
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  }
};

std::optional<PixelOrder> orderOf(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
      return PixelOrder::bgrx;
    case SPA_VIDEO_FORMAT_BGRA:
      return PixelOrder::bgra;
    case SPA_VIDEO_FORMAT_RGBx:
      return PixelOrder::rgbx;
    case SPA_VIDEO_FORMAT_RGBA:
      return PixelOrder::rgba;
    default:
      return std::nullopt;
  }
}

// The formats this consumer takes: raw 32-bit video of any size and rate, with at most
// `maxFramesPerSecond` pictures a second.
const spa_pod* formatParameter(spa_pod_builder& b, std::int32_t maxFramesPerSecond) {
  spa_pod_frame object;
  spa_pod_frame choice;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
  spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRx);  // the preferred one, first, as the default
  for (const std::uint32_t format : {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                     SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA}) {
    spa_pod_builder_id(&b, format);
  }
  spa_pod_builder_pop(&b, &choice);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_rectangle(&b, 1920, 1080);
  spa_pod_builder_rectangle(&b, 1, 1);
  spa_pod_builder_rectangle(&b, 16384, 16384);
  spa_pod_builder_pop(&b, &choice);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_fraction(&b, 0, 1);
  spa_pod_builder_fraction(&b, 0, 1);
  spa_pod_builder_fraction(&b, 1000, 1);
  spa_pod_builder_pop(&b, &choice);
  const auto fps = static_cast<std::uint32_t>(std::max(maxFramesPerSecond, 1));
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_maxFramerate, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_fraction(&b, fps, 1);
  spa_pod_builder_fraction(&b, 0, 1);
  spa_pod_builder_fraction(&b, fps, 1);
  spa_pod_builder_pop(&b, &choice);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

const spa_pod* buffersParameter(spa_pod_builder& b) {
  spa_pod_frame object;
  spa_pod_frame choice;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
  spa_pod_builder_int(&b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
  spa_pod_builder_pop(&b, &choice);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

const spa_pod* metaParameter(spa_pod_builder& b, std::uint32_t type, std::int32_t size,
                             std::int32_t smallest) {
  spa_pod_frame object;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
  spa_pod_builder_id(&b, type);
  spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
  if (smallest == size) {
    spa_pod_builder_int(&b, size);
  } else {
    spa_pod_frame choice;
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&b, size);
    spa_pod_builder_int(&b, smallest);
    spa_pod_builder_int(&b, size);
    spa_pod_builder_pop(&b, &choice);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// The damage a buffer carries, in its picture's pixels; absent when it carries none or an empty
// list, which says nothing about what changed.
std::optional<std::vector<PixelRect>> damageOf(const spa_buffer& buffer) {
  const spa_meta* damage = spa_buffer_find_meta(&buffer, SPA_META_VideoDamage);
  if (damage == nullptr) return std::nullopt;
  std::vector<PixelRect> areas;
  const auto* regions = static_cast<const spa_meta_region*>(damage->data);
  const std::size_t count = damage->size / sizeof(spa_meta_region);
  for (std::size_t i = 0; i < count && spa_meta_region_is_valid(&regions[i]); ++i) {
    const spa_region& r = regions[i].region;
    areas.push_back({r.position.x, r.position.y, static_cast<std::int32_t>(r.size.width),
                     static_cast<std::int32_t>(r.size.height)});
  }
  if (areas.empty()) return std::nullopt;
  return areas;
}

// Adds `more` to `gathered`; either one unknown makes the whole unknown. Too many areas become
// the one that holds them all.
void gather(std::optional<std::vector<PixelRect>>& gathered,
            const std::optional<std::vector<PixelRect>>& more) {
  if (!gathered) return;
  if (!more) {
    gathered.reset();
    return;
  }
  gathered->insert(gathered->end(), more->begin(), more->end());
  if (gathered->size() <= kMostGatheredAreas) return;
  std::int64_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
  for (const PixelRect& r : *gathered) {
    x0 = std::min<std::int64_t>(x0, r.x);
    y0 = std::min<std::int64_t>(y0, r.y);
    x1 = std::max<std::int64_t>(x1, std::int64_t{r.x} + r.width);
    y1 = std::max<std::int64_t>(y1, std::int64_t{r.y} + r.height);
  }
  const auto clamp = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  };
  *gathered = {{clamp(x0), clamp(y0), clamp(x1 - x0), clamp(y1 - y0)}};
}

// A buffer's memory as this process maps it itself (read only), so that a picture in it stays
// readable for as long as the program holds it, also after the stream has removed the buffer (a
// new format, the stream's end).
struct Mapping {
  void* address = MAP_FAILED;
  std::size_t length = 0;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (address != MAP_FAILED) munmap(address, length);
  }
};

// One of the stream's buffers. `buffer` and `held` are used on the stream's thread only.
struct Slot {
  pw_buffer* buffer = nullptr;  // null once the stream has removed it
  std::unique_ptr<Mapping> mapping;
  const std::uint8_t* data = nullptr;  // the data's first byte in `mapping`
  // The memfd is sealed against shrinking, so that no page of the mapping can go while the
  // program reads it (a read past the file's end would kill the process with SIGBUS).
  bool sealed = false;
  bool held = false;  // lent to the program, not queued back
};

// The buffers that the program has let go of, from any thread, for the stream's thread to queue
// back. Once closed (the stream is ending), nothing more is taken.
struct GiveBack {
  std::mutex mutex;
  bool open = true;
  std::vector<std::shared_ptr<Slot>> returned;
  pw_loop* loop = nullptr;
  spa_source* event = nullptr;

  void add(std::shared_ptr<Slot> slot) {
    std::lock_guard lock(mutex);
    if (!open) return;
    returned.push_back(std::move(slot));
    pw_loop_signal_event(loop, event);
  }
  std::vector<std::shared_ptr<Slot>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(returned, {});
  }
  void close() {
    std::vector<std::shared_ptr<Slot>> dropped;
    std::lock_guard lock(mutex);
    open = false;
    dropped.swap(returned);
  }
};

// Maps a MemFd buffer's data; false when it cannot be, or the file is shorter than the data (its
// pictures are then skipped).
bool mapData(const spa_data& data, Slot& slot) {
  if (data.type != SPA_DATA_MemFd || data.fd < 0 || data.maxsize == 0) return false;
  const auto fd = static_cast<int>(data.fd);
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t start = data.mapoffset / page * page;
  const std::uint64_t skip = data.mapoffset - start;
  auto mapping = std::make_unique<Mapping>();
  mapping->length = static_cast<std::size_t>(skip + data.maxsize);
  struct stat file {};
  if (fstat(fd, &file) != 0 || file.st_size < 0 ||
      static_cast<std::uint64_t>(file.st_size) < start + mapping->length) {
    return false;
  }
  const int seals = fcntl(fd, F_GET_SEALS);
  slot.sealed = seals >= 0 && (seals & F_SEAL_SHRINK) != 0;
  mapping->address = mmap(nullptr, mapping->length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd,
                          static_cast<off_t>(start));
  if (mapping->address == MAP_FAILED) return false;
  slot.data = static_cast<const std::uint8_t*>(mapping->address) + skip;
  slot.mapping = std::move(mapping);
  return true;
}

}  // namespace

struct PipeWireCapture::Impl {
  PictureCallbacks callbacks;
  std::int32_t maxFramesPerSecond = 30;
  // Declared in the order of making; destroyed in reverse, after the thread has been stopped.
  std::unique_ptr<pw_thread_loop, LoopDeleter> loop;
  std::unique_ptr<pw_context, ContextDeleter> context;
  std::unique_ptr<pw_core, CoreDeleter> core;
  std::unique_ptr<pw_registry, RegistryDeleter> registry;
  std::unique_ptr<pw_stream, StreamDeleter> stream;
  spa_hook coreListener{};
  spa_hook registryListener{};
  spa_hook streamListener{};
  spa_source* relinkTimer = nullptr;  // on the loop; destroyed before it
  spa_source* slotTimer = nullptr;    // on the loop; destroyed before it
  std::uint32_t nodeId = 0;
  std::shared_ptr<GiveBack> giveBack = std::make_shared<GiveBack>();
  // On the stream's thread: its buffers, and how many of them the program holds.
  std::unordered_map<pw_buffer*, std::shared_ptr<Slot>> slots;
  std::size_t held = 0;
  // Read and written on the stream's thread only.
  std::optional<spa_video_info_raw> format;
  // What changed in the buffers passed over since the last picture handed over (their damage
  // gathered); absent before the first picture, and once one of them did not say or could not be
  // read, or buffers may have been missed (a new format, a link lost).
  std::optional<std::vector<PixelRect>> passedOver;
  // The producer's number of the last buffer this stream dequeued.
  std::optional<std::uint64_t> lastSequence;
  // Pacing, on absolute deadlines one period apart: a picture is handed over no sooner than
  // `deadline` (monotonic nanoseconds). The newest buffer that came before its time waits, out of
  // the producer's pool, until then (a newer one takes its place, its damage gathered).
  std::int64_t period = kNanosecondsPerSecond / 30;
  std::int64_t deadline = 0;
  pw_buffer* waiting = nullptr;
  bool streaming = false;
  bool failed = false;

  void fail(std::string why) {
    if (failed) return;
    failed = true;
    callbacks.failed(portalError(PortalErrorCode::pipewireFailed, std::move(why)));
  }

  void onStateChanged(pw_stream_state old, pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_STREAMING) streaming = true;
    if (state != PW_STREAM_STATE_STREAMING) passedOver.reset();
    // Nothing here pauses the stream: leaving streaming means that its link went away.
    if (old == PW_STREAM_STATE_STREAMING || state == PW_STREAM_STATE_STREAMING) {
      armRelinkTimer(state != PW_STREAM_STATE_STREAMING);
    }
    if (state == PW_STREAM_STATE_ERROR) {
      fail(std::string("the screen cast stream failed: ") + (error != nullptr ? error : "error"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
      fail("the screen cast stream ended");
    }
  }

  void armRelinkTimer(bool armed) {
    if (relinkTimer == nullptr) return;
    timespec value{armed ? kRelinkBoundSeconds : 0, 0};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop.get()), relinkTimer, &value, nullptr, false);
  }

  // The producer's node went away (the compositor ended, or the cast was stopped): a stream whose
  // source is gone would otherwise just wait for another one.
  void onGlobalRemoved(std::uint32_t id) {
    if (id == nodeId) fail("the screen cast ended");
  }

  void onParamChanged(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || param == nullptr) return;
    // The parser writes each field through a pointer into the value it fills: it fills the kept
    // value itself, so no pointer to a local outlives the call.
    passedOver.reset();  // a new format may change any pixel
    if (pw_buffer* buffer = std::exchange(waiting, nullptr)) {
      pw_stream_queue_buffer(stream.get(), buffer);
    }
    spa_video_info_raw& parsed = format.emplace();
    if (spa_format_video_raw_parse(param, &parsed) < 0 || !orderOf(parsed.format)) {
      format.reset();
      return;
    }
    std::array<std::uint8_t, 1024> storage{};
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), storage.size());
    constexpr auto region = static_cast<std::int32_t>(sizeof(spa_meta_region));
    std::array<const spa_pod*, 3> params = {
        buffersParameter(b),
        metaParameter(b, SPA_META_Header, sizeof(spa_meta_header), sizeof(spa_meta_header)),
        metaParameter(b, SPA_META_VideoDamage, region * kMostDamageAreas, region)};
    pw_stream_update_params(stream.get(), params.data(), params.size());
  }

  void onAddBuffer(pw_buffer* buffer) {
    auto slot = std::make_shared<Slot>();
    slot->buffer = buffer;
    if (buffer->buffer->n_datas >= 1) mapData(buffer->buffer->datas[0], *slot);
    slots[buffer] = std::move(slot);
  }

  // The slot's mapping lives on in the pictures the program still holds.
  // A buffer that waited for its slot is lost with its picture, and with it what changed.
  void onRemoveBuffer(pw_buffer* buffer) {
    if (buffer == waiting) {
      waiting = nullptr;
      passedOver.reset();
    }
    if (auto found = slots.find(buffer); found != slots.end()) {
      found->second->buffer = nullptr;
      slots.erase(found);
    }
  }

  // Queues back the buffers the program has let go of.
  void queueReturned() {
    for (const std::shared_ptr<Slot>& slot : giveBack->take()) {
      slot->held = false;
      --held;
      if (slot->buffer != nullptr) pw_stream_queue_buffer(stream.get(), slot->buffer);
    }
  }

  // A hold on the slot's picture for the program, when its memfd is sealed against shrinking and
  // while enough buffers are left to the producer for it to go on drawing; null otherwise (the
  // picture is then lent for the call only).
  std::shared_ptr<const void> lend(const std::shared_ptr<Slot>& slot) {
    if (!slot->mapping || !slot->sealed || held + kBuffersLeftToProducer >= slots.size()) {
      return nullptr;
    }
    slot->held = true;
    ++held;
    return std::shared_ptr<const void>(
        slot->data, [giveBack = giveBack, slot](const void*) { giveBack->add(slot); });
  }

  void onProcess() {
    // Only the newest picture is read; older ones waiting in the queue (and the one waiting for
    // its slot) go back unread, and what changed in them is gathered into what the newest one
    // reports.
    pw_buffer* newest = std::exchange(waiting, nullptr);
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream.get())) {
      followSequence(*next->buffer);
      if (newest != nullptr) passOver(newest);
      newest = next;
    }
    if (newest != nullptr) {
      if (monotonicNow() < deadline) {
        waitForSlot(newest);
      } else {
        handOverAndQueue(newest);
      }
    }
    queueReturned();
  }

  void passOver(pw_buffer* buffer) {
    gather(passedOver, damageOf(*buffer->buffer));
    pw_stream_queue_buffer(stream.get(), buffer);
  }

  // Keeps `buffer` until the deadline, so that the last picture of a burst is not lost.
  void waitForSlot(pw_buffer* buffer) {
    if (slotTimer == nullptr) {
      handOverAndQueue(buffer);
      return;
    }
    waiting = buffer;
    timespec at{static_cast<time_t>(deadline / kNanosecondsPerSecond),
                static_cast<long>(deadline % kNanosecondsPerSecond)};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop.get()), slotTimer, &at, nullptr, true);
  }

  // The slot of the waiting buffer has come.
  void onSlot() {
    if (pw_buffer* buffer = std::exchange(waiting, nullptr)) handOverAndQueue(buffer);
  }

  void handOverAndQueue(pw_buffer* buffer) {
    const auto found = slots.find(buffer);
    std::shared_ptr<Slot> slot = found != slots.end() ? found->second : nullptr;
    if (handOver(*buffer->buffer, slot)) {
      // The next slot is one period on; a picture that comes late starts the slots again from
      // then instead of making up for the lost ones in a burst.
      const std::int64_t now = monotonicNow();
      if (now - deadline > period) deadline = now;
      deadline += period;
    } else {
      // A buffer skipped (corrupted, empty, unreadable) leaves what changed unknown.
      passedOver.reset();
    }
    // A buffer that the program holds is queued back once it lets go of it.
    if (slot == nullptr || !slot->held) pw_stream_queue_buffer(stream.get(), buffer);
  }

  // A reader slower than the producer also misses buffers that never reach its queue: the link
  // hands the producer's older buffers back to it unread. A gap in the producer's numbering says
  // so, and leaves what changed unknown; so does a producer that does not number its buffers,
  // since it cannot tell.
  void followSequence(const spa_buffer& buffer) {
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
    const std::optional<std::uint64_t> sequence =
        header != nullptr ? std::optional<std::uint64_t>(header->seq) : std::nullopt;
    if (!sequence || !lastSequence || *sequence != *lastSequence + 1) passedOver.reset();
    lastSequence = sequence;
  }

  // Hands the buffer's picture over with what changed since the last one handed over; false when
  // the buffer holds no picture that can be read.
  bool handOver(const spa_buffer& buffer, const std::shared_ptr<Slot>& slot) {
    if (!format || buffer.n_datas < 1) return false;
    if (const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
        header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) {
      return false;
    }
    const spa_data& data = buffer.datas[0];
    const auto* bytes =
        slot && slot->mapping ? slot->data : static_cast<const std::uint8_t*>(data.data);
    if (bytes == nullptr || data.chunk == nullptr || data.chunk->size == 0) return false;
    if ((data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return false;
    if (data.type != SPA_DATA_MemFd && data.type != SPA_DATA_MemPtr) return false;
    const auto width = static_cast<std::int64_t>(format->size.width);
    const auto height = static_cast<std::int64_t>(format->size.height);
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return false;
    const std::int64_t stride = data.chunk->stride > 0 ? data.chunk->stride : width * 4;
    const std::int64_t offset = data.chunk->offset;
    // The whole picture must lie inside the mapped memory.
    if (stride < width * 4 || offset + stride * (height - 1) + width * 4 > data.maxsize) {
      return false;
    }

    std::optional<std::vector<PixelRect>> changed = std::move(passedOver);
    gather(changed, damageOf(buffer));
    passedOver.emplace();
    SourcePicture picture;
    picture.pixels = bytes + offset;
    picture.width = static_cast<std::int32_t>(width);
    picture.height = static_cast<std::int32_t>(height);
    picture.bytesPerRow = static_cast<std::size_t>(stride);
    picture.order = *orderOf(format->format);
    if (slot) picture.keep = lend(slot);
    callbacks.picture(picture, changed);
    return true;
  }
};

namespace {

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = [](void* data, pw_stream_state old, pw_stream_state state,
                            const char* error) {
    static_cast<PipeWireCapture::Impl*>(data)->onStateChanged(old, state, error);
  };
  events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
    static_cast<PipeWireCapture::Impl*>(data)->onParamChanged(id, param);
  };
  events.process = [](void* data) { static_cast<PipeWireCapture::Impl*>(data)->onProcess(); };
  events.add_buffer = [](void* data, pw_buffer* buffer) {
    static_cast<PipeWireCapture::Impl*>(data)->onAddBuffer(buffer);
  };
  events.remove_buffer = [](void* data, pw_buffer* buffer) {
    static_cast<PipeWireCapture::Impl*>(data)->onRemoveBuffer(buffer);
  };
  return events;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global_remove = [](void* data, std::uint32_t id) {
    static_cast<PipeWireCapture::Impl*>(data)->onGlobalRemoved(id);
  };
  return events;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
    // Only an error of the connection itself ends the capture; a failed request of one object
    // shows in that object's own state.
    if (id != PW_ID_CORE) return;
    static_cast<PipeWireCapture::Impl*>(data)->fail(
        std::string("the PipeWire connection broke: ") +
        (message != nullptr ? message : spa_strerror(res)));
  };
  return events;
}();

}  // namespace

PipeWireCapture::PipeWireCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireCapture::~PipeWireCapture() {
  // Pictures that the program still holds stay readable, but their buffers are not queued back.
  if (impl_) impl_->giveBack->close();
  if (impl_ && impl_->loop) {
    // The stream is let go of first, on its loop: once the loop has stopped, PipeWire's data
    // thread would run the stream's callbacks itself, beside this destructor. Its end is ours,
    // and no one hears of it as a failure.
    pw_thread_loop_lock(impl_->loop.get());
    if (impl_->stream) {
      spa_hook_remove(&impl_->streamListener);
      pw_stream_disconnect(impl_->stream.get());
    }
    pw_thread_loop_unlock(impl_->loop.get());
    // Stopping the loop joins its thread, so no callback runs once the objects go.
    pw_thread_loop_stop(impl_->loop.get());
    pw_loop* loop = pw_thread_loop_get_loop(impl_->loop.get());
    for (spa_source** timer : {&impl_->relinkTimer, &impl_->slotTimer}) {
      if (*timer != nullptr) pw_loop_destroy_source(loop, std::exchange(*timer, nullptr));
    }
    if (auto* event = std::exchange(impl_->giveBack->event, nullptr)) {
      pw_loop_destroy_source(loop, event);
    }
  }
}

std::variant<std::unique_ptr<PipeWireCapture>, Error> PipeWireCapture::start(
    int fd, std::uint32_t nodeId, std::int32_t maxFramesPerSecond, PictureCallbacks callbacks) {
  initPipeWire();
  auto impl = std::make_unique<Impl>();
  impl->callbacks = std::move(callbacks);
  impl->maxFramesPerSecond = maxFramesPerSecond;
  impl->period = kNanosecondsPerSecond / std::max(maxFramesPerSecond, 1);
  const auto failure = [fd](const char* why) {
    if (fd >= 0) close(fd);
    return portalError(PortalErrorCode::pipewireFailed, why);
  };
  impl->loop.reset(pw_thread_loop_new("sharecap-pipewire", nullptr));
  if (!impl->loop) return failure("cannot make a PipeWire loop");
  impl->context.reset(pw_context_new(pw_thread_loop_get_loop(impl->loop.get()), nullptr, 0));
  if (!impl->context) return failure("cannot make a PipeWire context");
  if (pw_thread_loop_start(impl->loop.get()) < 0) return failure("cannot start a PipeWire loop");

  std::unique_ptr<PipeWireCapture> capture(new PipeWireCapture(std::move(impl)));
  Impl& s = *capture->impl_;
  pw_thread_loop_lock(s.loop.get());
  // pw_context_connect_fd owns the descriptor from here on, also when it fails.
  s.core.reset(pw_context_connect_fd(s.context.get(), fd, nullptr, 0));
  if (!s.core) {
    pw_thread_loop_unlock(s.loop.get());
    return portalError(PortalErrorCode::pipewireFailed, "cannot connect to PipeWire");
  }
  pw_core_add_listener(s.core.get(), &s.coreListener, &kCoreEvents, &s);
  s.nodeId = nodeId;
  s.registry.reset(pw_core_get_registry(s.core.get(), PW_VERSION_REGISTRY, 0));
  if (s.registry) {
    pw_registry_add_listener(s.registry.get(), &s.registryListener, &kRegistryEvents, &s);
  }
  s.stream.reset(pw_stream_new(s.core.get(), "sharecap",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                 "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr)));
  if (!s.stream) {
    pw_thread_loop_unlock(s.loop.get());
    return portalError(PortalErrorCode::pipewireFailed, "cannot make a PipeWire stream");
  }
  pw_stream_add_listener(s.stream.get(), &s.streamListener, &kStreamEvents, &s);
  s.relinkTimer = pw_loop_add_timer(
      pw_thread_loop_get_loop(s.loop.get()),
      [](void* data, std::uint64_t) {
        static_cast<Impl*>(data)->fail("the screen cast stream was unlinked and not linked again");
      },
      &s);
  s.giveBack->loop = pw_thread_loop_get_loop(s.loop.get());
  s.giveBack->event = pw_loop_add_event(
      s.giveBack->loop,
      [](void* data, std::uint64_t) { static_cast<Impl*>(data)->queueReturned(); }, &s);
  s.slotTimer = pw_loop_add_timer(
      pw_thread_loop_get_loop(s.loop.get()),
      [](void* data, std::uint64_t) { static_cast<Impl*>(data)->onSlot(); }, &s);
  std::array<std::uint8_t, 1024> storage{};
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), storage.size());
  const spa_pod* format = formatParameter(b, maxFramesPerSecond);
  const int connected = pw_stream_connect(
      s.stream.get(), PW_DIRECTION_INPUT, nodeId,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_DONT_RECONNECT),
      &format, 1);
  pw_thread_loop_unlock(s.loop.get());
  if (connected < 0) {
    return portalError(
        PortalErrorCode::pipewireFailed,
        std::string("cannot connect to the screen cast: ") + spa_strerror(connected));
  }
  return capture;
}

}  // namespace sharecap::platform::portal
