"""A stand-in StatusNotifierWatcher with a tray host on the test's session
bus. It owns org.kde.StatusNotifierWatcher, prints one JSON line per event
({"ready": …}, {"registered": {"service", "path"}}) and takes one JSON command
per line on standard input, answering each with one JSON line:

  {"op": "layout"}                         the registered item's menu, flattened
  {"op": "props"}                          the item's properties
  {"op": "call", "object": "item"|"menu", "interface": …, "method": …,
   "signature": …, "args": [...]}          any call, as a host (or anyone) makes it;
                                           {"variant": type, "value": v} is a variant

`--no-host` answers IsStatusNotifierHostRegistered with false."""

import json
import sys

from gi.repository import Gio, GLib

XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>"""

MENU = "com.canonical.dbusmenu"
ITEM = "org.kde.StatusNotifierItem"


def out(value):
    print(json.dumps(value), flush=True)


def main():
    host = "--no-host" not in sys.argv
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    loop = GLib.MainLoop()
    state = {"items": [], "conn": None}

    def on_call(conn, sender, _path, _iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # An object path names an object of the caller.
            name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            state["items"].append((name, path))
            invocation.return_value(None)
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (name + path,)))
            out({"registered": {"service": name, "path": path}})
        else:
            invocation.return_value(None)

    def on_property(_conn, _sender, _path, _iface, name):
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", host)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return GLib.Variant("as", [n + p for n, p in state["items"]])

    def call(obj, interface, method, signature, args):
        name, path = state["items"][-1]
        target = path + "/Menu" if obj == "menu" else path
        if obj == "menu":
            # The menu's path is what the item says it is.
            reply = state["conn"].call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                                            GLib.Variant("(ss)", (ITEM, "Menu")), None,
                                            Gio.DBusCallFlags.NONE, 10000, None)
            target = reply.unpack()[0]
        def variant(a):
            if isinstance(a, dict) and "variant" in a:
                return GLib.Variant(a["variant"], a["value"])
            return tuple(variant(x) for x in a) if isinstance(a, list) and a and isinstance(a[0], list) else (
                [variant(x) for x in a] if isinstance(a, list) else a)

        args = [variant(a) for a in args]
        params = GLib.Variant(signature, tuple(args)) if signature else None
        try:
            reply = state["conn"].call_sync(name, target, interface, method, params, None,
                                            Gio.DBusCallFlags.NONE, 10000, None)
            return {"ok": reply.unpack() if reply is not None else None}
        except GLib.Error as e:
            return {"error": Gio.DBusError.get_remote_error(e) or "", "message": e.message}

    def flatten(node_, depth=0):
        ident, props, children = node_
        row = {"id": ident, "depth": depth, **{k: v for k, v in props.items()}}
        rows = [row]
        for child in children:
            rows += flatten(child, depth + 1)
        return rows

    def on_command(line):
        cmd = json.loads(line)
        if not state["items"]:
            return {"error": "no item"}
        if cmd["op"] == "layout":
            answer = call("menu", MENU, "GetLayout", "(iias)", [0, -1, []])
            if "ok" not in answer:
                return answer
            revision, layout = answer["ok"]
            return {"revision": revision, "items": flatten(layout)[1:]}
        if cmd["op"] == "props":
            answer = call("item", "org.freedesktop.DBus.Properties", "GetAll", "(s)", [ITEM])
            if "ok" not in answer:
                return answer
            props = answer["ok"][0]
            props["IconPixmap"] = [[w, h, len(data)] for w, h, data in props["IconPixmap"]]
            props["ToolTip"] = [props["ToolTip"][0], props["ToolTip"][2], props["ToolTip"][3]]
            props.pop("OverlayIconPixmap", None)
            props.pop("AttentionIconPixmap", None)
            return props
        if cmd["op"] == "event_group":
            # Many events in one call, as a hostile local process may send them.
            events = [(cmd["id"], cmd.get("event", "clicked"), GLib.Variant("i", 0), 0)] * cmd["count"]
            name, path = state["items"][-1]
            target = state["conn"].call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                                             GLib.Variant("(ss)", (ITEM, "Menu")), None,
                                             Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
            try:
                reply = state["conn"].call_sync(name, target, MENU, "EventGroup",
                                                GLib.Variant("(a(isvu))", (events,)), None,
                                                Gio.DBusCallFlags.NONE, 60000, None)
                return {"ok": reply.unpack()}
            except GLib.Error as e:
                return {"error": Gio.DBusError.get_remote_error(e) or "", "message": e.message}
        if cmd["op"] == "call":
            return call(cmd["object"], cmd["interface"], cmd["method"], cmd.get("signature"), cmd.get("args", []))
        return {"error": "unknown op"}

    def on_stdin(channel, _condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        out(on_command(line))
        return True

    def on_bus(conn, _name):
        state["conn"] = conn
        conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_property, None)

    def on_name(_conn, _name):
        out({"ready": True})

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN
                      | GLib.IOCondition.HUP, on_stdin)
    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
