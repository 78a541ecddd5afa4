#!/usr/bin/env python3
"""A desktop portal of the tests' own on a private session bus: org.freedesktop.portal.ScreenCast
answering CreateSession, SelectSources and Start as a script says, so that a test can give the
answers of a desktop it cannot run here (KDE's Start answer without a position, a window picked by
the user).

Usage: scripted_portal.py SCRIPT LOG
SCRIPT is a JSON object:
  {"types": 3,                       the AvailableSourceTypes property (1 monitor, 2 window)
   "start": {"response": 0,          Start's response code (0 shared, 1 cancelled)
             "restore_token": "...", absent: none
             "streams": [{"node": 42, "position": [x, y], "size": [w, h], "source_type": 1}]}}
  Each field of a stream but "node" may be left out; the stream's properties then lack it.
LOG gets one JSON line per method call: {"method": NAME, "options": {...}} (the a{sv} options
unpacked). OpenPipeWireRemote is refused, so a capture ends right after Start's answer. "ready" is
printed on standard output once the name is owned.
"""
import json
import sys

from gi.repository import Gio, GLib

INTERFACE_XML = """
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
SESSION_XML = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>
"""
PATH = "/org/freedesktop/portal/desktop"


class Portal:
    def __init__(self, script, log):
        self.script = script
        self.log = open(log, "a", encoding="utf-8")
        self.bus = None
        self.session_info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]
        self.sessions = {}

    def record(self, method, options):
        self.log.write(json.dumps({"method": method, "options": options.unpack()}) + "\n")
        self.log.flush()

    def respond(self, sender, options, code, results):
        """The request object's path, and its Response signal once the call has been answered."""
        token = options.unpack().get("handle_token", "t")
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)

        def emit():
            self.bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (code, results)))
            return False

        GLib.timeout_add(20, emit)
        return path

    def on_call(self, _bus, sender, _path, _interface, method, params, invocation):
        if method == "CreateSession":
            options = params.get_child_value(0)
            self.record(method, options)
            token = options.unpack().get("session_handle_token", "s")
            handle = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
            self.sessions[handle] = self.bus.register_object(
                handle, self.session_info, self.on_session_call, None, None)
            path = self.respond(sender, options, 0,
                                {"session_handle": GLib.Variant("s", handle)})
        elif method == "SelectSources":
            options = params.get_child_value(1)
            self.record(method, options)
            path = self.respond(sender, options, 0, {})
        elif method == "Start":
            options = params.get_child_value(2)
            self.record(method, options)
            path = self.respond(sender, options, *self.start_answer())
        else:
            self.record(method, params.get_child_value(1))
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed",
                                         "this portal has no PipeWire")
            return
        invocation.return_value(GLib.Variant("(o)", (path,)))

    def start_answer(self):
        start = self.script.get("start", {})
        results = {}
        if "restore_token" in start:
            results["restore_token"] = GLib.Variant("s", start["restore_token"])
        streams = []
        for stream in start.get("streams", []):
            properties = {}
            for key in ("position", "size"):
                if key in stream:
                    properties[key] = GLib.Variant("(ii)", tuple(stream[key]))
            if "source_type" in stream:
                properties["source_type"] = GLib.Variant("u", stream["source_type"])
            streams.append((stream.get("node", 42), properties))
        results["streams"] = GLib.Variant("a(ua{sv})", streams)
        return start.get("response", 0), results

    def on_session_call(self, _bus, _sender, path, _interface, _method, _params, invocation):
        self.record("Close", GLib.Variant("a{sv}", {}))
        registration = self.sessions.pop(path, None)
        if registration is not None:
            self.bus.unregister_object(registration)
        invocation.return_value(None)

    def on_property(self, _bus, _sender, _path, _interface, name):
        values = {"AvailableSourceTypes": self.script.get("types", 3),
                  "AvailableCursorModes": 7, "version": 4}
        return GLib.Variant("u", values[name])


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        script = json.load(file)
    portal = Portal(script, sys.argv[2])
    loop = GLib.MainLoop()
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE_XML).interfaces[0]

    def on_bus(bus, _name):
        portal.bus = bus
        bus.register_object(PATH, info, portal.on_call, portal.on_property, None)

    def on_name(_bus, _name):
        print("ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop",
                     Gio.BusNameOwnerFlags.NONE, on_bus, on_name, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
