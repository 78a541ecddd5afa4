/*
 * Turns grabbed pictures into the samples of a stream and tracks what changed in the source. A
 * PictureOutput must be resized first, which makes its grabber and, when source and output sizes
 * differ, a pool for scaled pictures; then each picture needs a successful reserve() before
 * handOver(). DamageWatch collects the changed areas that handOver() can attach, and Pacer keeps
 * the tick deadline from falling far behind.
 */
#include "platform/x11/picture_output.h"

#include <algorithm>

namespace sharecap::platform::x11 {

using Clock = std::chrono::steady_clock;

// The interval is value / timescale seconds, so 1/60 gives about 16.7 ms. A timescale below 1
// counts as 1, which avoids a division by zero, and an interval of 0 is raised to 1 ms so that the
// period is never empty.
Clock::duration framePeriod(const StreamConfiguration& configuration) {
  const auto& interval = configuration.minimumFrameInterval;
  return std::max<Clock::duration>(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(interval.value) / std::max(interval.timescale, 1))),
      std::chrono::milliseconds(1));
}

void Pacer::arrived(Clock::time_point now, bool early) {
  if (early) deadline_ = now;
  // A smaller delay keeps the old deadline and so the rhythm: with a period of 16 ms, being 10 ms
  // late changes nothing, while 40 ms late moves the deadline to now.
  if (now - deadline_ > period_) deadline_ = now;  // behind: start again from now, no burst
}

std::shared_ptr<SampleBuffer> idleSample() {
  auto sample = std::make_shared<SampleBuffer>();
  PictureInfo info;
  info.status = PictureStatus::idle;
  sample->setPictureInfo(std::move(info));
  return sample;
}

PictureOutput::PictureOutput(const StreamConfiguration& configuration)
    : width_(static_cast<std::int32_t>(configuration.width)),
      height_(static_cast<std::int32_t>(configuration.height)),
      depth_(static_cast<std::size_t>(std::max(configuration.queueDepth, 1))) {}

// Makes the grabber and pools anew for a source of this size. On an error the grabber stays empty,
// so a later call has to succeed before pictures can be grabbed.
std::optional<Error> PictureOutput::resize(const std::shared_ptr<Connection>& connection,
                                           bool tryShm, xcb_drawable_t drawable, std::int32_t width,
                                           std::int32_t height, std::optional<PixelFormat> format) {
  sourceWidth_ = width;
  sourceHeight_ = height;
  scaled_ = width != width_ || height != height_;
  grabber_.reset();
  // A surface reserved earlier came from the previous pool and may have the wrong size.
  reserved_.reset();
  // Scaled pictures are delivered from their own pool; the grab then needs a single buffer.
  auto made = ScreenGrabber::make(connection, tryShm, drawable, width, height, scaled_ ? 1 : depth_,
                                  std::move(format));
  if (auto* error = std::get_if<Error>(&made)) return *error;
  grabber_.emplace(std::move(std::get<ScreenGrabber>(made)));
  placement_ = base::fitInside(width, height, width_, height_);
  if (scaled_) {
    scaledPool_.emplace(base::makeSurfacePool(width_, height_, depth_));
  } else {
    scaledPool_.reset();
  }
  // Surfaces stamped with an earlier number no longer match, which handOver() passes on to the
  // scaling.
  ++generation_;
  return std::nullopt;
}

// Takes the output surface ahead of the picture, so that a used-up pool shows before handOver(),
// which uses the surface unchecked. Repeated calls keep the one already held; unscaled output
// needs none.
bool PictureOutput::reserve() {
  if (!scaled_ || reserved_) return true;
  reserved_ = scaledPool_->acquire();
  return reserved_ != nullptr;
}

std::shared_ptr<SampleBuffer> PictureOutput::handOver(GrabbedImage& image,
                                                      const std::vector<PixelRect>& changed,
                                                      bool whole) {
  PictureInfo info;
  info.status = PictureStatus::complete;
  // The areas count from the picture handed over before this one.
  info.sequence = ++sequence_;
  // With too many areas, or when anything may have changed, changedSince and changedAreas stay
  // unset. An empty list that is set says instead that nothing changed since the previous sequence
  // number.
  if (!whole && changed.size() <= kMaxDirtyRects) {
    info.changedSince = info.sequence - 1;
    std::vector<PixelRect> rects;
    rects.reserve(changed.size());
    for (const PixelRect& r : changed) {
      const PixelRect mapped =
          scaled_ ? base::mapRect(r, sourceWidth_, sourceHeight_, placement_, width_, height_) : r;
      if (mapped.width > 0 && mapped.height > 0) rects.push_back(mapped);
    }
    info.changedAreas = std::move(rects);
  }
  auto sample = std::make_shared<SampleBuffer>();
  sample->setPictureInfo(std::move(info));
  if (scaled_) {
    // Leaves reserved_ empty, so the next scaled picture needs another reserve().
    std::shared_ptr<base::Surface> output = std::move(reserved_);
    base::scalePicture(image.pixels, image.bytesPerRow, image.width, image.height,
                       output->pixels.data(), output->bytesPerRow, width_, height_, placement_,
                       output->sequence != generation_);
    output->sequence = generation_;
    // Pointer and stride are read before the call because the order in which arguments are
    // evaluated is unspecified, and the move may empty `output` first. The buffer then holds the
    // surface that its pixels point into.
    const std::uint8_t* pixels = output->pixels.data();
    const std::size_t stride = output->bytesPerRow;
    sample->setImageBuffer(PixelBuffer(width_, height_, stride, pixels, std::move(output)));
  } else {
    const std::uint8_t* pixels = image.pixels;
    sample->setImageBuffer(PixelBuffer(image.width, image.height, image.bytesPerRow, pixels,
                                       std::move(image.backing)));
  }
  return sample;
}

DamageWatch::DamageWatch(xcb_connection_t* c, const Extensions& extensions,
                         xcb_drawable_t drawable) {
  if (!extensions.damage || !extensions.xfixes) return;
  damage_ = xcb_generate_id(c);
  // At this level the server sends one event when the damage becomes non-empty, then stays silent
  // until it has been subtracted.
  xcb_damage_create(c, damage_, drawable, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  region_ = xcb_generate_id(c);
  xcb_xfixes_create_region(c, region_, 0, nullptr);
}

bool DamageWatch::isNotify(const Extensions& extensions, const xcb_generic_event_t& event) const {
  // The top bit only marks events sent by another client through SendEvent.
  const std::uint8_t type = event.response_type & 0x7F;
  return active() && type == extensions.damageEventBase + XCB_DAMAGE_NOTIFY &&
         reinterpret_cast<const xcb_damage_notify_event_t*>(&event)->damage == damage_;
}

xcb_xfixes_fetch_region_cookie_t DamageWatch::fetch(xcb_connection_t* c) const {
  // Moves the whole accumulated damage into region_ and empties it, which also rearms the
  // notification. Requests run in order, so the fetch after it sees exactly that damage; nothing
  // waits here until read().
  xcb_damage_subtract(c, damage_, XCB_NONE, region_);
  return xcb_xfixes_fetch_region(c, region_);
}

Reply<xcb_xfixes_fetch_region_reply_t> DamageWatch::read(xcb_connection_t* c,
                                                         xcb_xfixes_fetch_region_cookie_t cookie) {
  return readReply(c, xcb_xfixes_fetch_region_reply, cookie);
}

void DamageWatch::addAreas(const xcb_xfixes_fetch_region_reply_t& region, std::int32_t x,
                           std::int32_t y, std::int32_t width, std::int32_t height,
                           std::vector<PixelRect>& changed) {
  const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(&region);
  const int count = xcb_xfixes_fetch_region_rectangles_length(&region);
  for (int i = 0; i < count; ++i) {
    // Shifts from the drawable's coordinates to those of the watched area: with x = 1920, a
    // rectangle at 2000 lands at 80. Rectangles wholly outside the area are dropped.
    const PixelRect r{rects[i].x - x, rects[i].y - y, rects[i].width, rects[i].height};
    if (auto clipped = base::clipTo(r, width, height)) changed.push_back(*clipped);
  }
}

}  // namespace sharecap::platform::x11
