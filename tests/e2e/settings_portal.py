"""A stand-in for the freedesktop settings portal on the session bus: owns
org.freedesktop.portal.Desktop and serves org.freedesktop.portal.Settings
(Read, and ReadOne from version 2 on) with org.freedesktop.appearance
color-scheme. Arguments: the scheme (0, 1 or 2) and the interface version.
Prints "ready" once it owns the name; reads commands from standard input
(one a line, answered with "done"): "set N", "flood COUNT N" (COUNT
changes, between the other of 1 and 2 and N, the last one to N), "raw GVARIANT-TEXT" (a
SettingChanged carrying that value), "forge N" (the same signal sent by
another connection, which owns no portal name). Ends when standard input
closes."""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Settings"

scheme = int(sys.argv[1])
version = int(sys.argv[2])

XML = f"""<node><interface name="{IFACE}">
<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
{'<method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>' if version >= 2 else ''}
<method name="ReadAll"><arg type="as" direction="in"/><arg type="a{{sa{{sv}}}}" direction="out"/></method>
<signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
<property name="version" type="u" access="read"/>
</interface></node>"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
loop = GLib.MainLoop()


def on_call(connection, sender, path, iface, method, params, invocation):
    if method in ("Read", "ReadOne"):
        namespace, key = params.unpack()
        if namespace != "org.freedesktop.appearance" or key != "color-scheme":
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
            return
        value = GLib.Variant("u", scheme)
        # Version 1's Read wraps the value once more, as the real portal does.
        if method == "Read":
            value = GLib.Variant("v", value)
        invocation.return_value(GLib.Variant("(v)", (value,)))
    elif method == "ReadAll":
        invocation.return_value(GLib.Variant("(a{sa{sv}})", ({"org.freedesktop.appearance": {
            "color-scheme": GLib.Variant("u", scheme)}},)))


def on_get(connection, sender, path, iface, prop):
    return GLib.Variant("u", version)


info = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object(PATH, info.interfaces[0], on_call, on_get, None)


def emit(connection, value):
    connection.emit_signal(None, PATH, IFACE, "SettingChanged",
                           GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", value)))


def on_line(channel, condition):
    global scheme
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.split(maxsplit=1)
    if words[0] == "set":
        scheme = int(words[1])
        emit(bus, GLib.Variant("u", scheme))
    elif words[0] == "flood":
        count, last = (int(word) for word in words[1].split())
        other = 3 - last
        for i in range(count):
            emit(bus, GLib.Variant("u", last if (count - i) % 2 == 1 else other))
        scheme = last
        bus.flush_sync(None)
    elif words[0] == "raw":
        emit(bus, GLib.Variant.parse(None, words[1].strip(), None, None))
    elif words[0] == "forge":
        other = Gio.DBusConnection.new_for_address_sync(
            Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        emit(other, GLib.Variant("u", int(words[1])))
        other.flush_sync(None)
        other.close_sync(None)
    sys.stdout.write("done\n")
    sys.stdout.flush()
    return True


def on_acquired(connection, name):
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_line)


Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, on_acquired, None)
loop.run()
