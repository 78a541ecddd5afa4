/*
 * Runs a capture stream on a thread of its own: at each tick it takes the source's picture, draws
 * the overlays on it, works out what changed and sends a copy in a pooled surface. startCapture
 * makes the thread, and the Producer lives on it alone; tick leads through prepare, the overlays,
 * findChanges where needed, and deliver. Other threads reach the producer through halted_, guarded
 * by haltMutex_, and thread_, guarded by threadMutex_. stopCapture and the destructor both end in
 * endProducer, and halted_ is not cleared again, so a stopped stream gives no more pictures.
 */
#include "platform/win/win_stream.h"

#include <algorithm>
#include <cstring>

#include "base/dispatch.h"
#include "base/placement.h"
#include "base/recycling_pool.h"
#include "platform/win/canvas.h"
#include "platform/win/win_error.h"
#include "platform/win/win_handles.h"

namespace sharecap::platform::win {

using Clock = std::chrono::steady_clock;

namespace {

// More changed areas than this in one picture are reported as "anything may have changed".
constexpr std::size_t kMaxChangedAreas = 64;

std::shared_ptr<SampleBuffer> idleSample() {
  auto sample = std::make_shared<SampleBuffer>();
  sample->setPictureInfo(PictureInfo{PictureStatus::idle, std::nullopt, 0, 0});
  return sample;
}

// `r` must lie inside both canvases, since nothing is clipped here. It goes row by row because the
// two may differ in bytes per row; a pixel has 4 bytes.
void copyRect(Canvas& to, const Canvas& from, const base::PixelRect& r) {
  for (std::int32_t y = r.y; y < r.y + r.height; ++y) {
    std::memcpy(to.pixels() + static_cast<std::size_t>(y) * to.bytesPerRow() +
                    static_cast<std::size_t>(r.x) * 4,
                from.pixels() + static_cast<std::size_t>(y) * from.bytesPerRow() +
                    static_cast<std::size_t>(r.x) * 4,
                static_cast<std::size_t>(r.width) * 4);
  }
}

}  // namespace

Clock::duration framePeriod(const StreamConfiguration& configuration) {
  const FrameInterval& interval = configuration.minimumFrameInterval;
  // An interval that is not positive counts as the shortest period. 1/60 gives about 16.7 ms;
  // 1/5000 would be 0.2 ms and is raised to 1 ms, so that the loop does not spin.
  if (interval.value <= 0 || interval.timescale <= 0) return std::chrono::milliseconds(1);
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(interval.value) / interval.timescale));
  return std::max<Clock::duration>(period, std::chrono::milliseconds(1));
}

std::optional<base::PixelRect> changedRows(const std::uint8_t* a, const std::uint8_t* b,
                                           std::size_t bytesPerRow, std::int32_t width,
                                           std::int32_t height) {
  // Only the pixels are compared, not what pads a row. Both pictures must have the same bytes per
  // row.
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  const auto differs = [&](std::int32_t y) {
    const std::size_t offset = static_cast<std::size_t>(y) * bytesPerRow;
    return std::memcmp(a + offset, b + offset, rowBytes) != 0;
  };
  std::int32_t top = 0;
  while (top < height && !differs(top)) ++top;
  if (top == height) return std::nullopt;
  // Row `top` is known to differ, so this scan stops there at the latest. If rows 3 and 6 of 10
  // differ, top is 3 and bottom 7: one area of 4 rows, the equal ones between included.
  std::int32_t bottom = height;
  while (bottom > top + 1 && !differs(bottom - 1)) --bottom;
  return base::PixelRect{0, top, width, bottom - top};
}

// Everything the producer thread works with; made and used on that thread alone.
struct WinStream::Producer {
  Producer(const StreamConfiguration& configuration, std::optional<WindowRule> exclusion)
      : width(static_cast<std::int32_t>(std::max<std::int64_t>(configuration.width, 2))),
        height(static_cast<std::int32_t>(std::max<std::int64_t>(configuration.height, 2))),
        showsCursor(configuration.showsCursor),
        pool(static_cast<std::size_t>(std::max(configuration.queueDepth, 1)),
             [w = width, h = height] { return Canvas::make(w, h); }) {
    // A rule that leaves no window out gets no painter, so ticks skip that work.
    if (exclusion && !exclusion->showsEverything()) painter.emplace(std::move(*exclusion));
  }

  // One tick: the picture of now, or an error that stops the stream.
  std::optional<Error> tick(StreamRoutes& routes);
  // The picture the overlays are drawn on, with the source's changes brought into it.
  Canvas* prepare(const Frame& frame, std::optional<std::vector<base::PixelRect>>& changed);
  // Fills in changes the source could not tell by comparing with the picture before.
  void findChanges(const Canvas& picture, std::optional<std::vector<base::PixelRect>>& changed);
  void deliver(StreamRoutes& routes, const Canvas& picture,
               std::optional<std::vector<base::PixelRect>> changed);

  const std::int32_t width;
  const std::int32_t height;
  const bool showsCursor;
  OpenedSource source;
  std::optional<ExclusionPainter> painter;
  base::RecyclingPool<Canvas> pool;
  Frame last;                          // the source's last picture
  std::unique_ptr<Canvas> work;        // a copy of it to draw on, for sources that keep theirs
  std::vector<base::PixelRect> drawn;  // what the overlays covered on the last picture
  std::unique_ptr<Canvas> previous;    // the last picture, to find changes in
  bool previousValid = false;
  std::uint64_t sequence = 0;
  std::int32_t lastWidth = 0;  // the source's size at the last delivered picture
  std::int32_t lastHeight = 0;
  bool skipped = false;  // a picture was not delivered since the last one
  bool idleSent = false;
};

Canvas* WinStream::Producer::prepare(const Frame& frame,
                                     std::optional<std::vector<base::PixelRect>>& changed) {
  Canvas& from = *frame.canvas;
  // A fresh picture may be drawn on directly. Any other canvas stays the source's, and overlays
  // drawn on it would still be there in later pictures, so a copy is used.
  if (frame.fresh) return &from;
  if (!work || work->width() != from.width() || work->height() != from.height()) {
    work = Canvas::make(from.width(), from.height());
    if (!work) return nullptr;
    // The new copy holds no earlier picture, so the listed areas are not enough. Clearing the list
    // makes the whole picture be copied here and has tick call findChanges.
    changed.reset();
  }
  if (!changed) {
    copyRect(*work, from, {0, 0, from.width(), from.height()});
    return work.get();
  }
  for (const auto& r : *changed) copyRect(*work, from, r);
  // What the overlays drew last time goes back to the source's own pixels.
  for (const auto& r : drawn) {
    if (auto c = base::clipTo(r, from.width(), from.height())) copyRect(*work, from, *c);
  }
  return work.get();
}

void WinStream::Producer::findChanges(const Canvas& picture,
                                      std::optional<std::vector<base::PixelRect>>& changed) {
  // Worked out before `previous` may be replaced below, as a new canvas has no picture to compare
  // with.
  const bool comparable = previous && previousValid && previous->width() == picture.width() &&
                          previous->height() == picture.height();
  if (!previous || previous->width() != picture.width() || previous->height() != picture.height()) {
    previous = Canvas::make(picture.width(), picture.height());
  }
  if (!previous) return;
  // `changed` stays without a value here, which means that anything may have changed.
  if (!comparable) {
    copyRect(*previous, picture, {0, 0, picture.width(), picture.height()});
    previousValid = true;
    return;
  }
  const auto rows = changedRows(picture.pixels(), previous->pixels(), picture.bytesPerRow(),
                                picture.width(), picture.height());
  changed.emplace();
  if (rows) {
    // The other rows are equal already, so after this `previous` holds the whole new picture.
    copyRect(*previous, picture, *rows);
    changed->push_back(*rows);
  }
}

std::optional<Error> WinStream::Producer::tick(StreamRoutes& routes) {
  FrameResult result = source.source->next();
  if (auto* error = std::get_if<Error>(&result)) return *error;
  Frame frame;
  if (auto* taken = std::get_if<Frame>(&result)) {
    frame = *taken;
    last = frame;
  } else {
    // Nothing new from the source; the overlays may still have moved on a kept picture.
    if (last.canvas == nullptr || last.fresh) {
      // One idle sample is sent for each pause, and none before the first picture; deliver clears
      // idleSent when a picture goes out.
      if (!idleSent && sequence > 0) routes.deliver(StreamOutputType::screen, idleSample());
      idleSent = sequence > 0;
      return std::nullopt;
    }
    frame = last;
    // An empty list, unlike none, says that the source changed nothing, so only the overlays can
    // add areas.
    frame.changed.emplace();
  }
  std::optional<std::vector<base::PixelRect>> changed = frame.changed;
  Canvas* picture = prepare(frame, changed);
  if (picture == nullptr) return std::nullopt;
  std::vector<base::PixelRect> drawnNow;
  // The order matters: the cursor is drawn last so that the painter does not cover it.
  if (painter) {
    if (auto box = painter->paint(*picture, frame.area)) drawnNow.push_back(*box);
  }
  if (showsCursor && !source.drawsCursor) {
    if (auto cursor = drawCursor(*picture, frame.area)) drawnNow.push_back(*cursor);
  }
  if (changed) {
    // `previous` is not kept up to date while the source lists its changes, so a later comparison
    // must start afresh.
    previousValid = false;
    // Both the old and the new places count: a moved cursor changes the pixels it left as well as
    // those it now covers.
    for (const auto& r : drawn) {
      if (auto c = base::clipTo(r, picture->width(), picture->height())) changed->push_back(*c);
    }
    for (const auto& r : drawnNow) {
      if (auto c = base::clipTo(r, picture->width(), picture->height())) changed->push_back(*c);
    }
  } else {
    findChanges(*picture, changed);
  }
  // Kept even if the picture is not sent, because the overlays are in the work canvas by now and
  // the next prepare must take them out.
  drawn = std::move(drawnNow);
  if (changed && changed->empty()) {
    if (!idleSent && sequence > 0) routes.deliver(StreamOutputType::screen, idleSample());
    idleSent = sequence > 0;
    return std::nullopt;
  }
  deliver(routes, *picture, std::move(changed));
  return std::nullopt;
}

void WinStream::Producer::deliver(StreamRoutes& routes, const Canvas& picture,
                                  std::optional<std::vector<base::PixelRect>> changed) {
  std::shared_ptr<Canvas> surface = pool.acquire();
  if (!surface) {
    // Every surface is still lent out, so this picture is dropped. The next one must then come
    // without changed areas, since its list would lack what changed in this one.
    skipped = true;
    return;
  }
  HDC dc = static_cast<HDC>(surface->dc());
  const bool scaled = picture.width() != width || picture.height() != height;
  if (!scaled) {
    copyRect(*surface, picture, {0, 0, width, height});
  } else {
    const base::Placement p = base::fitInside(picture.width(), picture.height(), width, height);
    // The surface is used again and again, so the bars beside a smaller picture would otherwise
    // show old pixels.
    if (p.width != width || p.height != height) PatBlt(dc, 0, 0, width, height, BLACKNESS);
    SetStretchBltMode(dc, HALFTONE);
    // Windows asks for the brush origin to be set after choosing HALFTONE, or the brush pattern
    // can be misaligned.
    SetBrushOrgEx(dc, 0, 0, nullptr);
    StretchBlt(dc, p.x, p.y, p.width, p.height, static_cast<HDC>(picture.dc()), 0, 0,
               picture.width(), picture.height(), SRCCOPY);
  }
  // GDI may hold drawing calls back in a batch; they must be finished before the pixels are read
  // through the plain pointer.
  GdiFlush();
  PictureInfo info;
  info.status = PictureStatus::complete;
  info.sequence = ++sequence;
  // Areas are given only relative to the picture delivered just before, at the same size and
  // unscaled, because they are in the source's pixels. Picture 8 with areas says that they changed
  // since picture 7.
  const bool chained = !skipped && !scaled && lastWidth == picture.width() &&
                       lastHeight == picture.height() && info.sequence > 1;
  if (chained && changed && changed->size() <= kMaxChangedAreas) {
    info.changedAreas = std::move(changed);
    info.changedSince = info.sequence - 1;
  }
  lastWidth = picture.width();
  lastHeight = picture.height();
  skipped = false;
  idleSent = false;
  auto sample = std::make_shared<SampleBuffer>();
  sample->setPictureInfo(std::move(info));
  // Read before `surface` is moved away in the call below.
  const std::uint8_t* pixels = surface->pixels();
  const std::size_t stride = surface->bytesPerRow();
  sample->setImageBuffer(PixelBuffer(width, height, stride, pixels, std::move(surface)));
  routes.deliver(StreamOutputType::screen, std::move(sample));
}

WinStream::WinStream(SourceOpener open, std::optional<WindowRule> exclusion,
                     StreamConfiguration configuration, StreamDelegate& delegate)
    : open_(std::move(open)),
      exclusion_(std::move(exclusion)),
      configuration_(configuration),
      routes_(*this, delegate) {}

WinStream::~WinStream() { endProducer(); }

void WinStream::endProducer() {
  {
    std::lock_guard lock(haltMutex_);
    // Set under the lock so that a producer about to wait cannot miss the notification.
    halted_ = true;
  }
  haltChanged_.notify_all();
  {
    std::lock_guard lock(threadMutex_);
    if (thread_.joinable()) {
      // A thread cannot join itself, so a call from the producer's own thread lets it go instead.
      // Otherwise the join waits for the current tick to end, and no tick is delivering when the
      // routes close. A second call finds nothing to join.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }
  routes_.close();
}

bool WinStream::sleepUntil(Clock::time_point deadline) {
  std::unique_lock lock(haltMutex_);
  // True when the deadline came, false once halted. A deadline already past does not wait, but
  // halted_ is still checked.
  return !haltChanged_.wait_until(lock, deadline, [this] { return halted_; });
}

std::optional<Error> WinStream::addStreamOutput(StreamOutput& output, StreamOutputType type,
                                                base::SerialQueue& queue) {
  if (type == StreamOutputType::audio) {
    return makeError(ErrorCode::notSupported, "Sound capture is not available");
  }
  routes_.add(output, type, queue);
  return std::nullopt;
}

void WinStream::startCapture(CompletionHandler handler) {
  // The producer uses the stream through a plain pointer: the destructor halts and joins it before
  // anything of the stream goes, and it never holds a reference that could be the last.
  std::lock_guard lock(threadMutex_);
  thread_ = std::thread([this, handler = std::move(handler)] {
    // Opening happens on this thread, where the source is used afterwards. A failure goes to the
    // start's handler and no tick ever runs.
    auto opened = open_();
    if (auto* error = std::get_if<Error>(&opened)) {
      handler(*error);
      return;
    }
    Producer producer(configuration_, exclusion_);
    producer.source = std::move(std::get<OpenedSource>(opened));
    handler(std::nullopt);
    // Asked only once: without a screen output by now the thread ends, and one added later gets no
    // pictures.
    if (!routes_.has(StreamOutputType::screen)) return;
    const Clock::duration period = framePeriod(configuration_);
    auto deadline = Clock::now();
    while (sleepUntil(deadline)) {
      if (auto error = producer.tick(routes_)) {
        {
          std::lock_guard haltLock(haltMutex_);
          halted_ = true;
        }
        routes_.fail(*error);
        return;
      }
      // Counted from the last deadline, so a tick's own time does not stretch the period. At 16
      // ms, a tick due at 100 that ends at 105 is followed by one at 116; if it ends at 140, the
      // next is due at 140.
      deadline += period;
      // A tick that came late starts the ticks again from now instead of making up for them.
      if (const auto now = Clock::now(); deadline < now) deadline = now;
    }
  });
}

void WinStream::stopCapture(CompletionHandler handler) {
  // Joining can take as long as a tick, so it is left to a task and the caller does not wait.
  // `self` keeps the stream alive until the handler has run, which requires that a shared_ptr owns
  // the stream.
  base::launchTask([self = shared_from_this(), handler = std::move(handler)] {
    self->endProducer();
    handler(std::nullopt);
  });
}

}  // namespace sharecap::platform::win
