#!/usr/bin/env python3
"""A client of a private GNOME Wayland session for tests: a fullscreen window of one colour, and a
pointer that clicks where it is told, as a user answering a dialog would.

Commands, one per line on standard input; each is answered by one line on standard output:
  colour RRGGBB   paint the window in that colour ("ok" once the new picture is drawn)
  animate         change the colour on every frame, until the next colour command ("ok")
  picture PPM     show a binary PPM picture at the window's top-left corner ("ok" once drawn)
  type            over the picture, one dark 8 x 14 glyph 30 times a second, advancing like text,
                  until the next command ("ok")
  scroll          scroll the picture up by 4 rows 30 times a second, until the next command ("ok")
  click X Y       move the pointer to (X, Y) on the first monitor and press the left button
  turn-off NAME   turn the monitor of that connector off, as the desktop's settings do, keeping the
                  others where they are ("ok" once the compositor took the new layout)
  quit            end
"ready" is printed once the window shows its first colour.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Gdk, GdkPixbuf, Gio, GLib, Gtk  # noqa: E402

BUTTON_LEFT = 272  # BTN_LEFT of the kernel's input codes


class Pointer:
    """A RemoteDesktop session of the compositor with a screen-cast stream of its monitor, through
    which absolute pointer motions and clicks are injected."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.session = None
        self.stream = None

    def call(self, name, path, interface, method, args, reply):
        return self.bus.call_sync(name, path, interface, method, args,
                                  GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, 10000, None)

    def open(self):
        if self.session:
            return
        remote = self.call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                           "org.gnome.Mutter.RemoteDesktop", "CreateSession", None, "(o)")
        self.session = remote.unpack()[0]
        session_id = self.bus.call_sync(
            "org.gnome.Mutter.RemoteDesktop", self.session, "org.freedesktop.DBus.Properties",
            "Get", GLib.Variant("(ss)", ("org.gnome.Mutter.RemoteDesktop.Session", "SessionId")),
            GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
        cast = self.call("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                         "org.gnome.Mutter.ScreenCast", "CreateSession",
                         GLib.Variant("(a{sv})", ({"remote-desktop-session-id":
                                                   GLib.Variant("s", session_id)},)), "(o)")
        cast_session = cast.unpack()[0]
        stream = self.call("org.gnome.Mutter.ScreenCast", cast_session,
                           "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                           GLib.Variant("(sa{sv})", ("", {})), "(o)")
        self.stream = stream.unpack()[0]
        self.call("org.gnome.Mutter.RemoteDesktop", self.session,
                  "org.gnome.Mutter.RemoteDesktop.Session", "Start", None, None)

    def click(self, x, y):
        self.open()
        iface = "org.gnome.Mutter.RemoteDesktop.Session"
        name = "org.gnome.Mutter.RemoteDesktop"
        self.call(name, self.session, iface, "NotifyPointerMotionAbsolute",
                  GLib.Variant("(sdd)", (self.stream, x, y)), None)
        GLib.usleep(100000)
        self.call(name, self.session, iface, "NotifyPointerButton",
                  GLib.Variant("(ib)", (BUTTON_LEFT, True)), None)
        GLib.usleep(50000)
        self.call(name, self.session, iface, "NotifyPointerButton",
                  GLib.Variant("(ib)", (BUTTON_LEFT, False)), None)


def turn_off(bus, connector):
    """Applies the current monitor layout without `connector`'s logical monitor, through the
    compositor's DisplayConfig interface, as GNOME's Settings does."""
    name, path = "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig"
    state = bus.call_sync(name, path, name, "GetCurrentState", None, None,
                          Gio.DBusCallFlags.NONE, 10000, None).unpack()
    serial, monitors, logical = state[0], state[1], state[2]
    current = {}
    for (spec, modes, _properties) in monitors:
        for mode in modes:
            if mode[6].get("is-current", False):
                current[spec[0]] = mode[0]
    kept = []
    for (x, y, scale, transform, primary, specs, _properties) in logical:
        connectors = [spec[0] for spec in specs if spec[0] != connector]
        if connectors:
            kept.append((x, y, scale, transform, primary,
                         [(c, current[c], {}) for c in connectors]))
    bus.call_sync(name, path, name, "ApplyMonitorsConfig",
                  GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (serial, 1, kept, {})), None,
                  Gio.DBusCallFlags.NONE, 10000, None)


class Client:
    def __init__(self, colour):
        self.pending = False
        self.ready_sent = False
        self.animating = False
        self.frame = 0
        self.pointer = Pointer()
        self.css = Gtk.CssProvider()
        Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), self.css,
                                                 Gtk.STYLE_PROVIDER_PRIORITY_USER)
        self.paint(colour)
        self.layout = None  # the picture and the glyphs, over the colour, while one is shown
        self.images = []
        self.picture_height = 0
        self.offset = 0  # rows the picture is scrolled by
        self.glyph = None  # where the last glyph was put
        self.timer = 0
        self.window = Gtk.Window(title="sharecap test picture")
        self.window.fullscreen()
        self.window.show_all()
        self.window.get_frame_clock().connect("after-paint", self.painted)
        channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
        GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                          self.command)

    def tick(self, _widget, _clock):
        if not self.animating:
            return False
        self.frame = (self.frame + 1) % 256
        self.paint("%02x%02x%02x" % (self.frame, 255 - self.frame, 128))
        return True

    def paint(self, colour):
        self.css.load_from_data(("window { background: #%s; } .glyph { background: #202020; }"
                                 % colour).encode())

    def show_picture(self, path):
        with open(path, "rb") as f:
            data = f.read()
        fields, at = [], 0
        while len(fields) < 4:  # magic, width, height, maximum, then one whitespace byte
            while data[at:at + 1].isspace():
                at += 1
            start = at
            while not data[at:at + 1].isspace():
                at += 1
            fields.append(data[start:at])
        width, height = int(fields[1]), int(fields[2])
        pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(data[at + 1:at + 1 + width * height * 3]),
                                                 GdkPixbuf.Colorspace.RGB, False, 8, width, height,
                                                 width * 3)
        self.hide_picture()
        self.layout = Gtk.Layout()
        # Two copies, one below the other, so that the scrolled picture wraps around.
        self.images = [Gtk.Image.new_from_pixbuf(pixbuf), Gtk.Image.new_from_pixbuf(pixbuf)]
        self.layout.put(self.images[0], 0, 0)
        self.layout.put(self.images[1], 0, height)
        self.picture_height = height
        self.offset = 0
        self.glyph = None
        self.window.add(self.layout)
        self.window.show_all()

    def hide_picture(self):
        if self.layout is not None:
            self.window.remove(self.layout)
            self.layout = None

    def stop_motion(self):
        if self.timer:
            GLib.source_remove(self.timer)
            self.timer = 0

    def type_glyph(self):
        x, y = self.glyph if self.glyph else (31, 360)
        x += 9
        if x > self.window.get_allocated_width() - 60:
            x, y = 40, y + 18
        self.glyph = (x, y)
        glyph = Gtk.Box()
        glyph.get_style_context().add_class("glyph")
        glyph.set_size_request(8, 14)
        self.layout.put(glyph, x, y)
        glyph.show()
        return True

    def scroll_picture(self):
        self.offset = (self.offset + 4) % self.picture_height
        self.layout.move(self.images[0], 0, -self.offset)
        self.layout.move(self.images[1], 0, self.picture_height - self.offset)
        return True

    def painted(self, _clock):
        # Answered a little after the frame that shows the colour, so that the compositor has
        # put it on screen.
        GLib.timeout_add(100, self.drawn)

    def drawn(self):
        if not self.ready_sent:
            self.ready_sent = True
            self.answer("ready")
        if self.pending:
            self.pending = False
            self.answer("ok")
        return False

    def answer(self, text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def command(self, _channel, condition):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        words = line.split()
        try:
            if words[0] in ("colour", "picture", "type", "scroll"):
                self.stop_motion()
            if words[0] == "picture":
                self.show_picture(words[1])
                self.pending = True
                self.window.queue_draw()
            elif words[0] in ("type", "scroll") and self.layout is not None:
                step = self.type_glyph if words[0] == "type" else self.scroll_picture
                self.timer = GLib.timeout_add(33, step)
                self.answer("ok")
            elif words[0] == "colour":
                self.hide_picture()
                self.animating = False
                self.pending = True
                self.paint(words[1])
                self.window.queue_draw()
            elif words[0] == "animate":
                self.animating = True
                self.window.add_tick_callback(self.tick)
                self.answer("ok")
            elif words[0] == "click":
                self.pointer.click(float(words[1]), float(words[2]))
                self.answer("ok")
            elif words[0] == "turn-off":
                turn_off(self.pointer.bus, words[1])
                self.answer("ok")
            elif words[0] == "quit":
                Gtk.main_quit()
                return False
        except Exception as error:  # noqa: BLE001 - the test reads the reason
            self.answer("failed " + str(error).replace("\n", " "))
        return True


def main():
    Client(sys.argv[1] if len(sys.argv) > 1 else "ff0000")
    Gtk.main()


if __name__ == "__main__":
    main()
