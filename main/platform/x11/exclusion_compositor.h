#pragma once

// X11 backend only (XCB).

#include <sys/types.h>
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/capture_service.h"
#include "platform/x11/connection.h"
#include "platform/x11/content_query.h"
#include "platform/x11/extensions.h"
#include "platform/x11/screen_grabber.h"

namespace sharecap::platform::x11 {

// Which top-level windows a display filter leaves out of the picture. With rule `excluding`, a
// window is left out when its owner is one of the listed processes or a descendant of one (init is
// never listed there: every process descends from it); a window whose owner is unknown shows. With
// rule `including`, only the listed processes' own windows show. The filter's exceptingWindows are
// always left out. A window's owner is the process of the client that made it (X-Resource, the
// kernel's word), else its _NET_WM_PID claim; under a reparenting window manager the frame counts
// as its client's.
struct WindowRule {
  ApplicationRule rule = ApplicationRule::excluding;
  std::vector<pid_t> processes;
  std::vector<xcb_window_t> exceptingWindows;

  static WindowRule of(const DisplayFilter& filter);
  // True when the filter shows every window, so that a display stream needs no compositor.
  bool showsEverything() const;
  // True when windows of `owner` (absent: unknown) are left out. Walks the process tree.
  bool hides(std::optional<pid_t> owner) const;
};

// Makes a display's picture without the windows that a WindowRule leaves out, as if they were not
// there: what lies beneath them shows instead.
//
// While no left-out window intersects the monitor, a picture is the plain grab of the monitor. Once
// one does, every other viewable top-level window's Composite pixmap is painted in stacking order
// over the root's background (its _XROOTPMAP_ID wallpaper, else black) into an offscreen picture,
// which is then grabbed. Windows with an alpha channel are blended while a compositing manager
// runs (without one the screen shows them opaque, and so do the pictures), shaped windows are
// clipped to their shape. While the left-out windows cover at most half of the monitor, only the
// box around them is composed and laid over the plain grab, since the picture is the screen's
// elsewhere. The offscreen picture is kept between pictures and only the changed areas are
// repainted. Without Composite, the left-out windows' areas of the plain grab are made black
// instead, less the shown windows above them.
//
// The root's children are redirected (automatic redirection, so the screen looks the same, at the
// cost of a copy of each change in the server) from the first picture with a left-out window on
// the monitor until 5 s after the last one has left it. A pixmap starts as a copy of the screen,
// which may hold the left-out window's pixels where it covered another window, so for the first
// 250 ms after the redirection the left-out areas are blanked instead, while the applications
// repaint what was exposed. Under a compositing manager (it owns _NET_WM_CM_Sn) the windows are
// redirected already and their pixmaps hold what they show: pictures are composed at once, and
// go on being composed until the redirection is undone, since the screen it paints shows a window
// that moved where it painted it last.
//
// A left-out window may move while a picture is taken: the events that came before the picture
// tell where it went (coverMoves), and no pixel of it reaches a picture.
//
// The list of top-level windows follows the root's SubstructureNotify events: a tick on which no
// window appeared asks the server nothing. Which windows are left out is settled once per window
// (cached by window id); only a new window costs questions and a walk of the process tree. Used on
// the stream's producer thread only.
class ExclusionCompositor {
 public:
  ExclusionCompositor(std::shared_ptr<Connection> connection, const Extensions& extensions,
                      WindowRule rule);
  ~ExclusionCompositor();
  ExclusionCompositor(const ExclusionCompositor&) = delete;
  ExclusionCompositor& operator=(const ExclusionCompositor&) = delete;

  // Every event of the stream's connection passes through here: the root's SubstructureNotify
  // events keep the compositor's list of top-level windows, so that a tick on which no window
  // appeared costs no question to the server; Damage events tell what changed beneath a
  // left-out window.
  void handleEvent(const xcb_generic_event_t& event);

  // Called on every tick before the caller decides whether the picture changed: adds to `changed`
  // the areas (monitor pixels) that changed where the screen does not show them, beneath a
  // left-out window. The screen's own damage does not report those.
  void collectChanges(const Monitor& monitor, std::vector<PixelRect>& changed);

  // The picture of `monitor`. `changed` lists the areas (monitor pixels) that changed since the
  // last picture this returned, `whole` says that anything may have; `plain` grabs the monitor
  // from the root, and a composed picture comes into its pool too, so that the caller's bound on
  // the pictures it holds covers both. Uses the windows that collectChanges found on this tick, if
  // it ran. `cursorAt` is where the caller draws the cursor into the picture.
  ScreenGrabber::Result grab(ScreenGrabber& plain, const Monitor& monitor,
                             const std::vector<PixelRect>& changed, bool whole,
                             const std::optional<PixelRect>& cursorAt = std::nullopt);

  // Called after grab() once the events that came before its picture have passed through
  // handleEvent: a left-out window may have moved, been resized, restacked or mapped between the
  // survey that the picture was made for and the grab. A composed picture holds no pixel of it
  // wherever it went; a blanked one is blanked also over every place the window had since the
  // survey; a plain one, taken while the window came onto the monitor, and any picture while a
  // window that was not looked at yet mapped, is given up (Busy), and the next tick makes it
  // again.
  ScreenGrabber::Result coverMoves(ScreenGrabber::Result grabbed, const Monitor& monitor);

  // How the last picture was made, for tests and benchmarks.
  enum class Mode { plain, composed, blanked };
  Mode lastMode() const { return lastMode_; }

 private:
  struct Known;
  struct Top;
  struct Format {
    std::uint32_t id = 0;
    bool alpha = false;
  };
  struct Asked;
  // The viewable top-level windows, bottom to top, after asking about the new ones.
  std::vector<Top> survey(const Monitor& monitor);
  std::vector<Asked> askAboutUnsettled();
  // Notes the answers; returns the windows that are gone.
  std::vector<xcb_window_t> readAnswers(std::vector<Asked>& asked);
  bool needsClient(const Asked& a) const;
  void askAboutClients(std::vector<Asked>& asked);
  // Settles who owns the window, and so whether it is left out.
  void settleOwner(Asked& a, std::chrono::steady_clock::time_point now);
  std::vector<Top> topsOn(const Monitor& monitor);
  Mode decide(const std::vector<Top>& tops);
  Known& add(xcb_window_t window, bool onTop);
  Known* find(xcb_window_t window);  // null when not known
  // The known child of the root that an event of `event` names, when `event` is the root.
  Known* rootChild(xcb_window_t event, xcb_window_t window);
  void onCreate(const xcb_create_notify_event_t& e);
  void onDestroy(const xcb_destroy_notify_event_t& e);
  void onDamage(const xcb_damage_notify_event_t& e);
  void onConfigure(const xcb_configure_notify_event_t& e);
  void onReparent(const xcb_reparent_notify_event_t& e);
  void forget(xcb_window_t window);
  void restack(xcb_window_t window, xcb_window_t below);
  ScreenGrabber::Result compose(ScreenGrabber& plain, const std::vector<Top>& tops,
                                const Monitor& monitor, const std::vector<PixelRect>& changed,
                                bool whole);
  // Readies the offscreen picture for `monitor`; true when everything is to be repainted.
  bool relayout(const std::vector<Top>& tops, const Monitor& monitor, bool whole);
  // The area to repaint, in monitor pixels.
  std::vector<xcb_rectangle_t> repaintArea(const Monitor& monitor,
                                           const std::vector<PixelRect>& changed, bool full) const;
  // One shown window and the region of the repainted area that it paints.
  struct Paint {
    const Top* top;
    xcb_xfixes_region_t region;
  };
  std::vector<Paint> planPaints(const std::vector<Top>& tops, const Monitor& monitor);
  // Names the window's pixmap when it has none of its current size; false when it has no format.
  bool holdPixmap(const Top& top);
  void paintBackground(const Monitor& monitor, bool full);
  // Paints the windows bottom to top, each in its region, and frees the regions.
  void paintWindows(const std::vector<Paint>& paints, const Monitor& monitor);
  void blank(GrabbedImage& image, const std::vector<Top>& tops, const Monitor& monitor) const;
  // Notes where a left-out window is after an event that moved, resized, restacked or mapped it.
  void noteMove(xcb_window_t window, const Known& known);
  void releasePixmap(Known& known);
  void releaseDamage(Known& known);
  bool namePixmap(xcb_window_t window, Known& known, std::uint32_t visual);
  std::optional<Format> formatOf(std::uint32_t visual) const;
  bool compositingManagerRuns() const;
  // Notes the picture format of every visual, and whether it has alpha.
  void readFormats(const xcb_render_query_pict_formats_reply_t& formats);
  void setUpOffscreen(const Monitor& monitor);
  void dropOffscreen();

  std::shared_ptr<Connection> connection_;
  Extensions extensions_;
  WindowRule rule_;
  xcb_atom_t wmState_ = XCB_ATOM_NONE;
  xcb_atom_t netWmPid_ = XCB_ATOM_NONE;
  xcb_atom_t rootPixmap_ = XCB_ATOM_NONE;
  xcb_atom_t compositingManager_ = XCB_ATOM_NONE;
  bool blend_ = false;   // a compositing manager runs: windows with alpha are blended
  bool render_ = false;  // Composite and Render both there: compose; else blank
  std::unordered_map<std::uint32_t, Format> formats_;  // by visual
  std::unordered_map<xcb_window_t, std::unique_ptr<Known>> known_;
  std::vector<xcb_window_t> stack_;  // the root's children, bottom to top

  // The offscreen picture and what it was last painted for.
  xcb_pixmap_t offscreen_ = XCB_NONE;
  std::uint32_t offscreenPicture_ = XCB_NONE;
  xcb_xfixes_region_t repaintRegion_ = XCB_NONE;
  xcb_xfixes_region_t windowRegion_ = XCB_NONE;
  xcb_xfixes_region_t coveredRegion_ = XCB_NONE;  // by the opaque windows painted so far
  std::optional<std::vector<Top>> surveyed_;      // by collectChanges, for this tick's grab
  xcb_pixmap_t wallpaper_ = XCB_NONE;             // read again on each whole repaint
  Monitor offscreenMonitor_;
  bool offscreenValid_ = false;
  std::vector<std::uint64_t> lastLayout_;
  Mode lastMode_ = Mode::plain;
  Mode plannedMode_ = Mode::plain;  // by collectChanges, for this tick's grab
  // Since the last survey: the places (root coordinates, border included) that left-out windows
  // came to, and whether a window that was not looked at yet was mapped.
  std::vector<PixelRect> movedTo_;
  bool unknownMapped_ = false;
  // While a left-out window is on the monitor the root's children are redirected.
  bool redirected_ = false;
  std::chrono::steady_clock::time_point composeFrom_;
  std::chrono::steady_clock::time_point lastHidden_;
};

}  // namespace sharecap::platform::x11
