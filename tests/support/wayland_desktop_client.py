#!/usr/bin/env python3
"""A client of a private GNOME Wayland session for tests: a fullscreen window of one colour, and a
pointer that clicks where it is told, as a user answering a dialog would.

Commands, one per line on standard input; each is answered by one line on standard output:
  colour RRGGBB   paint the window in that colour ("ok" once the new picture is drawn)
  animate         change the colour on every frame, until the next colour command ("ok")
  click X Y       move the pointer to (X, Y) on the first monitor and press the left button
  quit            end
"ready" is printed once the window shows its first colour.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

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
        self.css.load_from_data(("window { background: #%s; }" % colour).encode())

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
            if words[0] == "colour":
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
