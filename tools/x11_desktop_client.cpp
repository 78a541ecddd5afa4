// x11-desktop-client: a small X client that tests, the demo and the benchmarks drive through
// standard input, one command a line, to put known content on a private X server. Each command
// answers one line on standard output once the server has seen it ("ok", "window ID", or
// "error WHY"). End-of-file or "quit" ends it, and with it its windows.
//
//   window X Y W H RRGGBB [title=T] [wmname=T] [ctext=T] [class=INSTANCE,CLASS] [pid=N]
//          [type=NAME,...] [state=NAME,...] [desktop=N] [override=1] [unmapped=1]
//          [alpha=AA] [shape=X,Y,W,H]
//       maps a window filled with the colour. title sets _NET_WM_NAME (UTF-8), wmname sets
//       WM_NAME as STRING (Latin-1), ctext as COMPOUND_TEXT; values are percent-encoded
//       (%20 is a space, %1B an escape). type and state take the _NET_WM_WINDOW_TYPE_ and
//       _NET_WM_STATE_ suffixes in lower case (dock, dialog, above, ...). alpha makes a 32-bit
//       window whose pixels have that alpha (hex; the colour is premultiplied by it); shape
//       cuts the window's bounding shape down to one rectangle of it.
//   fill ID RRGGBB           repaints the whole window
//   rect ID X Y W H RRGGBB   paints a rectangle of the window
//   move ID X Y | map ID | unmap ID | iconify ID | destroy ID
//   resize ID W H            changes the window's size
//   reparent ID PARENT X Y   puts the window into another one (0: the root) at (X, Y) of it
//   pid                      answers "pid N", the client's own process id
//   cursor ID                gives the window a solid red 16 x 16 cursor, hot spot at its corner
//   warp X Y                 moves the pointer to (X, Y) of the root window
//   animate ID FPS           moves a white square across the window FPS times a second
//   scroll ID PPM FPS STEP   shows the binary PPM picture scrolled by STEP rows FPS times a second
//   stop ID                  ends the window's animation
//   mode W H                 sets the screen's first output to a W x H mode (made when the
//                            output has none of that size) and the screen to that size
//   addmode W H              gives the screen's first output a W x H mode, for xrandr --mode
//   sync                     answers once the server has handled everything before
// Colours are given as 8-bit RGB and drawn as the pixels of the screen's visual that come
// nearest (a 16-bit screen shows 0x808080 as its 5- and 6-bit halves, a 30-bit one exactly).
#include <poll.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::string percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::uint32_t parseColour(const std::string& hex) {
  return static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16)) & 0xFFFFFF;
}

struct Animation {
  enum class Kind { square, scroll } kind = Kind::square;
  Clock::duration period{};
  Clock::time_point next{};
  std::int64_t frame = 0;
  xcb_pixmap_t picture = XCB_NONE;  // the scrolled picture, for scroll
  int pictureWidth = 0;
  int pictureHeight = 0;
  int step = 1;
};

class Client {
 public:
  Client() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) {
      std::fprintf(stderr, "x11-desktop-client: cannot open the display\n");
      std::exit(1);
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
  }
  ~Client() { xcb_disconnect(connection_); }

  int run() {
    std::string pending;
    for (;;) {
      pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(connection_), POLLIN, 0}};
      int timeout = -1;
      if (!animations_.empty()) {
        auto next = Clock::time_point::max();
        for (const auto& [id, a] : animations_) next = std::min(next, a.next);
        timeout = static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count()));
      }
      poll(fds, 2, timeout);
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
      if (xcb_connection_has_error(connection_) != 0) return 1;
      if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
        char buffer[4096];
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0) return 0;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          if (line == "quit") return 0;
          answer(line);
        }
      }
      tick();
    }
  }

 private:
  xcb_atom_t atom(const std::string& name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    std::unique_ptr<xcb_intern_atom_reply_t, FreeDeleter> reply(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr));
    const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    atoms_[name] = value;
    return value;
  }

  // A TrueColor visual of depth 32, or 0.
  xcb_visualid_t argbVisual() const {
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem > 0; xcb_depth_next(&d)) {
      if (d.data->depth != 32) continue;
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return v.data->visual_id;
      }
    }
    return 0;
  }

  void setProperty(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
                   const void* data, std::size_t count) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, property, type, format,
                        static_cast<std::uint32_t>(count), data);
  }

  void sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

  // The root visual's pixel for an 8-bit RGB colour, each channel scaled to its mask's bits.
  std::uint32_t pixelOf(std::uint32_t rgb) const {
    const xcb_visualtype_t* visual = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem > 0 && !visual;
         xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == screen_->root_visual) visual = v.data;
      }
    }
    if (visual == nullptr) return rgb;
    std::uint32_t pixel = 0;
    const std::uint32_t masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
    for (int i = 0; i < 3; ++i) {
      const std::uint32_t mask = masks[i];
      if (mask == 0) continue;
      const int shift = std::countr_zero(mask);
      const std::uint32_t top = mask >> shift;
      const std::uint32_t value = (rgb >> (16 - 8 * i)) & 0xFF;
      pixel |= ((value * top + 127) / 255) << shift;
    }
    return pixel;
  }

  void fillRect(xcb_window_t w, int x, int y, int width, int height, std::uint32_t rgb) {
    const std::uint32_t colour = pixelOf(rgb);
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                            static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(connection_, w, gc_, 1, &r);
  }

  void fill(xcb_window_t w, std::uint32_t rgb) {
    const std::uint32_t colour = pixelOf(rgb);
    xcb_change_window_attributes(connection_, w, XCB_CW_BACK_PIXEL, &colour);
    xcb_clear_area(connection_, 0, w, 0, 0, 0, 0);
  }

  std::pair<int, int> size(xcb_window_t w) {
    std::unique_ptr<xcb_get_geometry_reply_t, FreeDeleter> g(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, w), nullptr));
    return g ? std::pair{static_cast<int>(g->width), static_cast<int>(g->height)} : std::pair{0, 0};
  }

  std::string makeWindow(std::istringstream& in) {
    int x, y, w, h;
    std::string colour;
    if (!(in >> x >> y >> w >> h >> colour)) return "error window X Y W H RRGGBB";
    std::map<std::string, std::string> options;
    for (std::string token; in >> token;) {
      const auto eq = token.find('=');
      if (eq == std::string::npos) return "error option without value: " + token;
      options[token.substr(0, eq)] = percentDecode(token.substr(eq + 1));
    }
    const xcb_window_t id = xcb_generate_id(connection_);
    const std::uint32_t overrideRedirect = options.count("override") != 0 ? 1U : 0U;
    if (options.count("alpha")) {
      const xcb_visualid_t visual = argbVisual();
      if (visual == 0) return "error no 32-bit visual";
      const auto alpha =
          static_cast<std::uint32_t>(std::stoul(options["alpha"], nullptr, 16)) & 0xFF;
      const std::uint32_t rgb = parseColour(colour);
      std::uint32_t pixel = alpha << 24;
      for (const int shift : {16, 8, 0}) pixel |= (((rgb >> shift) & 0xFF) * alpha / 255) << shift;
      const xcb_colormap_t colormap = xcb_generate_id(connection_);
      xcb_create_colormap(connection_, XCB_COLORMAP_ALLOC_NONE, colormap, screen_->root, visual);
      const std::uint32_t values[] = {pixel, 0, overrideRedirect, XCB_EVENT_MASK_EXPOSURE,
                                      colormap};
      xcb_create_window(connection_, 32, id, screen_->root, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                        static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                        XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                            XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                        values);
    } else {
      const std::uint32_t values[] = {pixelOf(parseColour(colour)), overrideRedirect,
                                      XCB_EVENT_MASK_EXPOSURE};
      xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, screen_->root,
                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                        static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    }
    if (options.count("shape")) {
      std::istringstream parts(options["shape"]);
      int v[4] = {0, 0, 0, 0};
      char comma = 0;
      parts >> v[0] >> comma >> v[1] >> comma >> v[2] >> comma >> v[3];
      const xcb_rectangle_t r{static_cast<std::int16_t>(v[0]), static_cast<std::int16_t>(v[1]),
                              static_cast<std::uint16_t>(v[2]), static_cast<std::uint16_t>(v[3])};
      xcb_shape_rectangles(connection_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING,
                           XCB_CLIP_ORDERING_UNSORTED, id, 0, 0, 1, &r);
    }
    // Where the window asked to be: window managers place it there when told so.
    struct {
      std::uint32_t flags, pad[4], minW, minH, maxW, maxH, incW, incH, aspect[4], baseW, baseH,
          gravity;
    } hints{};
    hints.flags = 1 | 2;  // USPosition | USSize
    setProperty(id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, &hints, 18);
    if (options.count("title")) {
      const std::string& t = options["title"];
      setProperty(id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, t.data(), t.size());
    }
    if (options.count("wmname")) {
      const std::string& t = options["wmname"];
      setProperty(id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, t.data(), t.size());
    }
    if (options.count("ctext")) {
      const std::string& t = options["ctext"];
      setProperty(id, XCB_ATOM_WM_NAME, atom("COMPOUND_TEXT"), 8, t.data(), t.size());
    }
    if (options.count("class")) {
      std::string value = options["class"];
      std::replace(value.begin(), value.end(), ',', '\0');
      value += '\0';
      setProperty(id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, value.data(), value.size());
    }
    if (options.count("pid")) {
      const auto pid = static_cast<std::uint32_t>(std::stoul(options["pid"]));
      setProperty(id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &pid, 1);
    }
    if (options.count("desktop")) {
      const auto desktop = static_cast<std::uint32_t>(std::stoul(options["desktop"]));
      setProperty(id, atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, &desktop, 1);
    }
    for (const auto& [key, prefix] :
         {std::pair<std::string, std::string>{"type", "_NET_WM_WINDOW_TYPE_"},
          {"state", "_NET_WM_STATE_"}}) {
      if (!options.count(key)) continue;
      std::vector<xcb_atom_t> list;
      std::istringstream names(options[key]);
      for (std::string name; std::getline(names, name, ',');) {
        std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        list.push_back(atom(prefix + name));
      }
      setProperty(id, atom(key == "type" ? "_NET_WM_WINDOW_TYPE" : "_NET_WM_STATE"), XCB_ATOM_ATOM,
                  32, list.data(), list.size());
    }
    if (!options.count("unmapped")) xcb_map_window(connection_, id);
    return "window " + std::to_string(id);
  }

  void startScroll(xcb_window_t w, const std::string& path, int fps, int step, Animation& a) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxValue = 0;
    file >> magic >> width >> height >> maxValue;
    file.get();
    if (!file || magic != "P6" || width <= 0 || height <= 0) return;
    std::vector<char> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    file.read(rgb.data(), static_cast<std::streamsize>(rgb.size()));
    a.kind = Animation::Kind::scroll;
    a.picture = xcb_generate_id(connection_);
    a.pictureWidth = width;
    a.pictureHeight = height;
    a.step = std::max(step, 1);
    xcb_create_pixmap(connection_, screen_->root_depth, a.picture, w,
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
    // Uploaded in bands that fit a request of the core protocol's size.
    const int rowsPerBand = std::max(1, 200000 / std::max(width, 1));
    std::vector<std::uint8_t> band;
    for (int y0 = 0; y0 < height; y0 += rowsPerBand) {
      const int rows = std::min(rowsPerBand, height - y0);
      band.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows) * 4, 0);
      for (int i = 0; i < width * rows; ++i) {
        const std::size_t s = (static_cast<std::size_t>(y0) * width + i) * 3;
        band[static_cast<std::size_t>(i) * 4] = static_cast<std::uint8_t>(rgb[s + 2]);
        band[static_cast<std::size_t>(i) * 4 + 1] = static_cast<std::uint8_t>(rgb[s + 1]);
        band[static_cast<std::size_t>(i) * 4 + 2] = static_cast<std::uint8_t>(rgb[s]);
      }
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, a.picture, gc_,
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), 0,
                    static_cast<std::int16_t>(y0), 0, screen_->root_depth,
                    static_cast<std::uint32_t>(band.size()), band.data());
    }
    a.period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
  }

  void drawFrame(xcb_window_t w, Animation& a) {
    const auto [width, height] = size(w);
    if (a.kind == Animation::Kind::scroll) {
      // The picture, cut at row `top` and wrapped around, over the window's top-left corner.
      const int top = static_cast<int>((a.frame * a.step) % a.pictureHeight);
      const int first = std::min(a.pictureHeight - top, height);
      const auto cw = static_cast<std::uint16_t>(std::min(width, a.pictureWidth));
      xcb_copy_area(connection_, a.picture, w, gc_, 0, static_cast<std::int16_t>(top), 0, 0, cw,
                    static_cast<std::uint16_t>(first));
      if (first < height) {
        xcb_copy_area(connection_, a.picture, w, gc_, 0, 0, 0, static_cast<std::int16_t>(first), cw,
                      static_cast<std::uint16_t>(std::min(height - first, a.pictureHeight)));
      }
    } else {
      const int side = std::max(std::min(width, height) / 4, 1);
      const int travel = std::max(width - side, 1);
      const int x = static_cast<int>((a.frame * 8) % travel);
      const int previous = static_cast<int>(((a.frame - 1) * 8 % travel + travel) % travel);
      xcb_clear_area(connection_, 0, w, static_cast<std::int16_t>(previous),
                     static_cast<std::int16_t>((height - side) / 2),
                     static_cast<std::uint16_t>(side), static_cast<std::uint16_t>(side));
      fillRect(w, x, (height - side) / 2, side, side, 0xFFFFFF);
    }
    ++a.frame;
  }

  void tick() {
    const auto now = Clock::now();
    bool drew = false;
    for (auto& [w, a] : animations_) {
      if (now < a.next) continue;
      drawFrame(w, a);
      a.next += a.period;
      if (a.next < now) a.next = now + a.period;
      drew = true;
    }
    if (drew) xcb_flush(connection_);
  }

  void answer(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string reply = "ok";
    xcb_window_t w = XCB_NONE;
    const auto readWindow = [&] {
      std::uint32_t id = 0;
      in >> id;
      w = id;
    };
    if (command == "window") {
      reply = makeWindow(in);
    } else if (command == "fill") {
      readWindow();
      std::string colour;
      in >> colour;
      fill(w, parseColour(colour));
    } else if (command == "rect") {
      readWindow();
      int x, y, width, height;
      std::string colour;
      in >> x >> y >> width >> height >> colour;
      fillRect(w, x, y, width, height, parseColour(colour));
    } else if (command == "move") {
      readWindow();
      std::int32_t xy[2] = {0, 0};
      in >> xy[0] >> xy[1];
      xcb_configure_window(connection_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
    } else if (command == "resize") {
      readWindow();
      std::uint32_t wh[2] = {1, 1};
      in >> wh[0] >> wh[1];
      xcb_configure_window(connection_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, wh);
    } else if (command == "reparent") {
      readWindow();
      std::uint32_t parent = 0;
      int x = 0, y = 0;
      in >> parent >> x >> y;
      xcb_reparent_window(connection_, w, parent == 0 ? screen_->root : parent,
                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
    } else if (command == "pid") {
      reply = "pid " + std::to_string(getpid());
    } else if (command == "map") {
      readWindow();
      xcb_map_window(connection_, w);
    } else if (command == "unmap") {
      readWindow();
      xcb_unmap_window(connection_, w);
    } else if (command == "destroy") {
      readWindow();
      animations_.erase(w);
      xcb_destroy_window(connection_, w);
    } else if (command == "iconify") {
      readWindow();
      xcb_client_message_event_t event{};
      event.response_type = XCB_CLIENT_MESSAGE;
      event.format = 32;
      event.window = w;
      event.type = atom("WM_CHANGE_STATE");
      event.data.data32[0] = 3;  // IconicState
      xcb_send_event(connection_, 0, screen_->root,
                     XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&event));
    } else if (command == "cursor") {
      readWindow();
      const xcb_pixmap_t bits = xcb_generate_id(connection_);
      xcb_create_pixmap(connection_, 1, bits, screen_->root, 16, 16);
      const xcb_gcontext_t gc = xcb_generate_id(connection_);
      const std::uint32_t one = 1;
      xcb_create_gc(connection_, gc, bits, XCB_GC_FOREGROUND, &one);
      const xcb_rectangle_t all{0, 0, 16, 16};
      xcb_poly_fill_rectangle(connection_, bits, gc, 1, &all);
      const xcb_cursor_t cursor = xcb_generate_id(connection_);
      xcb_create_cursor(connection_, cursor, bits, bits, 0xFFFF, 0, 0, 0, 0, 0, 0, 0);
      xcb_change_window_attributes(connection_, w, XCB_CW_CURSOR, &cursor);
      xcb_free_gc(connection_, gc);
      xcb_free_pixmap(connection_, bits);
    } else if (command == "warp") {
      int x = 0, y = 0;
      in >> x >> y;
      xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0,
                       static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
    } else if (command == "animate") {
      readWindow();
      int fps = 30;
      in >> fps;
      Animation a;
      a.period = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / std::max(fps, 1)));
      a.next = Clock::now();
      animations_[w] = a;
    } else if (command == "scroll") {
      readWindow();
      std::string path;
      int fps = 30, step = 4;
      in >> path >> fps >> step;
      Animation a;
      startScroll(w, path, std::max(fps, 1), step, a);
      if (a.picture == XCB_NONE) reply = "error cannot read " + path;
      a.next = Clock::now();
      if (a.picture != XCB_NONE) animations_[w] = a;
    } else if (command == "stop") {
      readWindow();
      animations_.erase(w);
    } else if (command == "mode" || command == "addmode") {
      int width = 0, height = 0;
      in >> width >> height;
      reply = setMode(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                      command == "mode");
    } else if (command != "sync") {
      reply = "error unknown command " + command;
    }
    sync();
    std::cout << reply << std::endl;
  }

  // The mode of the output's modes that is width x height, made and added when there is none.
  xcb_randr_mode_t modeOf(const xcb_randr_get_screen_resources_reply_t& resources,
                          xcb_randr_output_t output, std::uint16_t width, std::uint16_t height) {
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_modes(&resources);
    const int count = xcb_randr_get_screen_resources_modes_length(&resources);
    for (int i = 0; i < count; ++i) {
      if (modes[i].width == width && modes[i].height == height) {
        xcb_randr_add_output_mode(connection_, output, modes[i].id);  // harmless when it has it
        return modes[i].id;
      }
    }
    const std::string name = std::to_string(width) + "x" + std::to_string(height);
    xcb_randr_mode_info_t info{};
    info.width = width;
    info.height = height;
    info.htotal = width;
    info.vtotal = height;
    info.dot_clock = static_cast<std::uint32_t>(width) * height * 60;
    info.name_len = static_cast<std::uint16_t>(name.size());
    std::unique_ptr<xcb_randr_create_mode_reply_t, FreeDeleter> made(xcb_randr_create_mode_reply(
        connection_,
        xcb_randr_create_mode(connection_, screen_->root, info, name.size(), name.c_str()),
        nullptr));
    if (!made) return XCB_NONE;
    xcb_randr_add_output_mode(connection_, output, made->mode);
    return made->mode;
  }

  std::string setMode(std::uint16_t width, std::uint16_t height, bool use) {
    xcb_connection_t* c = connection_;
    std::unique_ptr<xcb_randr_get_screen_resources_reply_t, FreeDeleter> resources(
        xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, screen_->root),
                                             nullptr));
    if (!resources || xcb_randr_get_screen_resources_outputs_length(resources.get()) < 1 ||
        xcb_randr_get_screen_resources_crtcs_length(resources.get()) < 1) {
      return "error no RandR output";
    }
    const xcb_randr_output_t output = xcb_randr_get_screen_resources_outputs(resources.get())[0];
    const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_crtcs(resources.get())[0];
    const xcb_randr_mode_t mode = modeOf(*resources, output, width, height);
    if (mode == XCB_NONE) return "error cannot make the mode";
    if (!use) return "ok";
    std::unique_ptr<xcb_get_geometry_reply_t, FreeDeleter> now(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, screen_->root), nullptr));
    const auto setSize = [&](std::uint16_t w, std::uint16_t h) {
      xcb_randr_set_screen_size(c, screen_->root, w, h, w / 4, h / 4);
    };
    // The screen holds the CRTC at every step: grown first, shrunk last.
    if (now) setSize(std::max(width, now->width), std::max(height, now->height));
    std::unique_ptr<xcb_randr_set_crtc_config_reply_t, FreeDeleter> set(
        xcb_randr_set_crtc_config_reply(
            c,
            xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, resources->config_timestamp, 0, 0,
                                      mode, XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
            nullptr));
    if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) return "error the mode was refused";
    setSize(width, height);
    return "ok";
  }

  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
  xcb_gcontext_t gc_;
  std::map<std::string, xcb_atom_t> atoms_;
  std::map<xcb_window_t, Animation> animations_;
};

}  // namespace

int main() {
  Client client;
  return client.run();
}
