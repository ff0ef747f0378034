#!/usr/bin/python3
"""A notification server for tests: owns org.freedesktop.Notifications on the
session bus, records every Notify call, and on request emits ActionInvoked or
NotificationClosed. Tests drive it through org.ornix.TestNotifications at
/test (Calls() -> JSON text of the recorded calls; Click(id, action);
Close(id, reason); FailWith(text); Hang()). Prints "ready" once it owns the name."""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
TEST_IFACE = "org.ornix.TestNotifications"


def plain(value):
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte, dbus.Int16, dbus.UInt16)):
        return int(value)
    return value


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.calls = []
        self.next_id = 1
        self.fail_with = None
        self.hang = False
        self.held = []

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, reply, error):
        if self.hang:
            self.held.append((reply, error))  # never answered
            return
        if self.fail_with:
            error(dbus.exceptions.DBusException(self.fail_with, name="org.freedesktop.Notifications.Error.Refused"))
            return
        if replaces_id:
            nid = int(replaces_id)
        else:
            nid = self.next_id
            self.next_id += 1
        self.calls.append({
            "app_name": str(app_name), "replaces_id": int(replaces_id), "app_icon": str(app_icon),
            "summary": str(summary), "body": str(body), "actions": plain(actions), "hints": plain(hints),
            "expire_timeout": int(expire_timeout), "id": nid,
        })
        reply(dbus.UInt32(nid))

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body", "sound"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("ornix-test", "ornix", "1", "1.2")

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


class Control(dbus.service.Object):
    def __init__(self, bus, server):
        super().__init__(bus, "/test")
        self.server = server

    @dbus.service.method(TEST_IFACE, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.server.calls)

    @dbus.service.method(TEST_IFACE, in_signature="us", out_signature="")
    def Click(self, nid, action):
        self.server.ActionInvoked(nid, action)

    @dbus.service.method(TEST_IFACE, in_signature="uu", out_signature="")
    def Close(self, nid, reason):
        self.server.NotificationClosed(nid, reason)

    @dbus.service.method(TEST_IFACE, in_signature="s", out_signature="")
    def FailWith(self, message):
        self.server.fail_with = message or None

    @dbus.service.method(TEST_IFACE, in_signature="", out_signature="")
    def Hang(self):
        """Notify calls from now on are kept and never answered."""
        self.server.hang = True


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus)
    Control(bus, server)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    # Ends with its standard input, so a test that dies leaves nothing behind.
    GLib.io_add_watch(sys.stdin, GLib.IO_HUP | GLib.IO_IN, lambda *a: (loop.quit(), False)[1])
    loop.run()
    del name


if __name__ == "__main__":
    main()
