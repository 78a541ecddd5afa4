#pragma once

// X11 backend only (XCB).

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/recycling_pool.h"
#include "platform/capture_service.h"
#include "platform/x11/connection.h"
#include "platform/x11/extensions.h"
#include "platform/x11/picture_scaler.h"
#include "platform/x11/screen_grabber.h"

namespace sharecap::platform::x11 {

// The time between two regular ticks of a stream: the configured minimum frame interval, and
// never less than a millisecond.
std::chrono::steady_clock::duration framePeriod(const StreamConfiguration& configuration);

// Ticks on absolute deadlines, one period apart, so that the rate never drifts. A tick that
// comes late starts them again from then instead of making up for the lost ones in a burst.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Pacer(Clock::duration period) : period_(period), deadline_(Clock::now()) {}

  Clock::duration period() const { return period_; }
  // When the current tick is due.
  Clock::time_point deadline() const { return deadline_; }
  // The wait for the current tick ended at `now`; `early` (a tick served before its deadline)
  // makes the ticks go on from there.
  void arrived(Clock::time_point now, bool early);
  // On to the next tick.
  void advance() { deadline_ += period_; }

 private:
  Clock::duration period_;
  Clock::time_point deadline_;
};

// A sample that says the screen has not changed since the last picture.
std::shared_ptr<SampleBuffer> idleSample();

// Everything a stream's pictures are made with for one size of its source: the grabber, and,
// when that size is not the configured one, a pool of surfaces of the configured size that each
// grabbed picture is scaled into, fitted with its aspect kept. Pictures that are not scaled are
// delivered from the grabber's own buffers. Made again (resize) whenever the source's size
// changes; pictures the program still holds stay valid.
class PictureOutput {
 public:
  explicit PictureOutput(const StreamConfiguration& configuration);

  // Makes the grabber and pool for a source of width x height, read from `drawable` as
  // `format` says (absent: as the screen's root).
  std::optional<Error> resize(const std::shared_ptr<Connection>& connection, bool tryShm,
                              xcb_drawable_t drawable, std::int32_t width, std::int32_t height,
                              std::optional<PixelFormat> format = std::nullopt);
  // False until resize has succeeded once.
  bool ready() const { return grabber_.has_value(); }
  ScreenGrabber& grabber() { return *grabber_; }

  // Takes the surface that the next picture is scaled into, before the grab, so that a full pool
  // costs no grab. False while the program holds every picture.
  bool reserve();

  // The complete sample of `image`, scaled when it must be, into the surface that reserve()
  // took. `changed` are the areas changed since the last picture, in the source's pixels; they
  // are reported in the picture's pixels, unless `whole` says anything may have changed or they
  // are too many.
  std::shared_ptr<SampleBuffer> handOver(GrabbedImage& image, const std::vector<PixelRect>& changed,
                                         bool whole);

 private:
  const std::int32_t width_;
  const std::int32_t height_;
  const std::size_t depth_;
  std::int32_t sourceWidth_ = 0;
  std::int32_t sourceHeight_ = 0;
  std::optional<ScreenGrabber> grabber_;
  std::optional<base::RecyclingPool<base::Surface>> scaledPool_;
  std::shared_ptr<base::Surface> reserved_;
  base::Placement placement_;
  bool scaled_ = false;
  std::uint64_t generation_ = 0;  // tells a scaled surface whose bars are stale
  std::uint64_t sequence_ = 0;    // the number of the last picture handed over
};

// Damage on one drawable, reported once each time it stops being empty, and an XFixes region that
// the changed areas are moved into when they are fetched. Inactive without Damage or XFixes.
class DamageWatch {
 public:
  DamageWatch() = default;
  DamageWatch(xcb_connection_t* c, const Extensions& extensions, xcb_drawable_t drawable);

  bool active() const { return damage_ != XCB_NONE; }
  // True for this watch's own notify events.
  bool isNotify(const Extensions& extensions, const xcb_generic_event_t& event) const;
  // Moves the areas changed so far into the region and asks for them.
  xcb_xfixes_fetch_region_cookie_t fetch(xcb_connection_t* c) const;
  // The answer to fetch(); null when it did not come.
  static Reply<xcb_xfixes_fetch_region_reply_t> read(xcb_connection_t* c,
                                                     xcb_xfixes_fetch_region_cookie_t cookie);
  // Adds the answer's areas, moved by (-x, -y) and clipped to width x height, to `changed`.
  static void addAreas(const xcb_xfixes_fetch_region_reply_t& region, std::int32_t x,
                       std::int32_t y, std::int32_t width, std::int32_t height,
                       std::vector<PixelRect>& changed);

 private:
  xcb_damage_damage_t damage_ = XCB_NONE;
  xcb_xfixes_region_t region_ = XCB_NONE;
};

}  // namespace sharecap::platform::x11
