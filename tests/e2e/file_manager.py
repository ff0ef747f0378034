"""A stand-in file manager on the session bus: answers
org.freedesktop.FileManager1.ShowItems and appends every URI it was asked to
show to the file named on the command line. Prints "ready" once it owns the name.
With --hang it records the calls and never answers them, as a file manager
that hangs would."""

import sys

from gi.repository import Gio, GLib

XML = """<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
    <method name="ShowFolders">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>"""


def main():
    record = sys.argv[1]
    hang = "--hang" in sys.argv[2:]
    held = []
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    loop = GLib.MainLoop()

    def on_call(_conn, _sender, _path, _iface, method, params, invocation):
        uris, _startup = params.unpack()
        with open(record, "a", encoding="utf-8") as out:
            for uri in uris:
                out.write(f"{method} {uri}\n")
        if hang:
            held.append(invocation)
            return
        invocation.return_value(None)

    def on_bus(conn, _name):
        conn.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call, None, None)

    def on_name(_conn, _name):
        print("ready", flush=True)

    def on_lost(_conn, _name):
        print("name lost", flush=True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, on_lost)
    loop.run()


if __name__ == "__main__":
    main()
