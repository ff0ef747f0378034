"""The framework's core commands in the real window: the app page calls a
command of every area and gets its answer, a foreign frame is refused them
all, the refused classes stay refused, and a tray icon registered with a
stand-in StatusNotifierWatcher hands its menu clicks to the page."""

import json
import struct
import subprocess
import sys
import zlib

import pytest

from conftest import HERE, Route

AREAS = ["plugin:app|info", "plugin:event|emit", "plugin:image|from_path", "plugin:menu|create",
         "plugin:path|join", "plugin:resources|close", "plugin:tray|create", "plugin:webview|list",
         "plugin:window|title", "plugin:window|toggle_maximize", "plugin:window|set_size", "plugin:log|log"]

FOREIGN_PAGE = """<!doctype html><script>
(async () => {
  const out = {};
  for (const name of %s) {
    const r = await fetch('ipc://localhost/' + encodeURIComponent(name),
                          {method: 'POST', body: JSON.stringify({event: 'x', paths: ['a'], path: '/etc/passwd'})});
    out[name] = {status: r.status, body: await r.json()};
  }
  parent.postMessage({acl: out}, '*');
})();
</script>""" % json.dumps(AREAS)


def png(width, height, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + rgba * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class Watcher:
    """tray_watcher.py on the test's session bus."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, str(HERE / "tray_watcher.py")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.read() == {"ready": True}

    def read(self):
        line = self.proc.stdout.readline()
        assert line, "the watcher ended"
        return json.loads(line)

    def ask(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return self.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def images(tmp_path):
    good = tmp_path / "icon.png"
    good.write_bytes(png(2, 2, b"\x10\x20\x30\xff"))
    huge = tmp_path / "huge.png"
    # A header that claims 60000 x 60000 pixels (14 GB of RGBA) in a few bytes.
    huge.write_bytes(png(1, 1, b"\0\0\0\0")[:16] + struct.pack(">II", 60000, 60000) + b"\x08\x06\0\0\0" + b"\0" * 64)
    truncated = tmp_path / "truncated.png"
    truncated.write_bytes(png(64, 64, b"\x01\x02\x03\xff")[:60])
    return {"png": good, "huge": huge, "truncated": truncated}


def test_core_commands_of_every_area(launch, home, server, images):
    server.route("/foreign.html", Route(200, FOREIGN_PAGE, content_type="text/html"))
    query = "&".join(f"{k}={v}" for k, v in images.items())
    shell = launch(startPage=f"core.html?{query}", webOrigin=server.origin)
    r = shell.report("core")

    expected = {
        "info": {"ok": {"name": "ORNIX Chat", "version": "1.0.0", "identifier": shell.app_id, "bundleType": None,
                        "frameworkVersion": "1.0.0", "multipleWindows": True}},
        "appListen": {"ok": "function"},
        "appListenBad": {"err": "invalid args `event` for command `listen`: expected \"activated\" or \"theme-changed\""},
        "emit": {"ok": None},
        "emitTo": {"ok": None},
        "received": [{"n": 1, "text": "\u2028</script>"}, 2],
        "emitToNobody": {"err": "no web view labelled `nope`"},
        "emitReserved": {"err": "invalid args `event` for command `emit`: the event deep-link://new-url is sent by "
                                "the application only"},
        "emitBadName": {"err": "invalid args `event` for command `emit`: an event name has only letters, digits and "
                               "the characters -/:_."},
        "unlistenForeign": {"err": "unknown listener id 999999"},
        "pngPixels": {"width": 3, "height": 2, "first": [255, 0, 0, 255, 0, 0, 255, 255]},
        "jpegSize": {"ok": {"width": 3, "height": 2}},
        "hugeHeader": {"err": "the image is 60000 x 60000 pixels; at most 16384 on a side and 16777216 in all are "
                              "supported"},
        "truncated": {"err": "truncated PNG image"},
        "relativePath": {"err": "the image path must be absolute"},
        "notBase64": {"err": "invalid args `data` for command `from_bytes`: expected canonical base64"},
        "gif": {"err": "unsupported image format (PNG and JPEG are supported)"},
        "close": {"ok": None},
        "closeNegative": {"err": "invalid args `rid` for command `close`: expected an unsigned integer"},
        "closeString": {"err": "invalid args `rid` for command `close`: expected an unsigned integer"},
        "menuAsImage": {"err": "unknown resource id 1000000000000000"},
        "join": {"ok": "/etc/passwd"},
        "normalize": {"ok": "a/c"},
        "split": {"ok": {"dir": "/home/u", "name": "report.tar.gz", "stem": "report.tar", "extension": "gz"}},
        "isAbsolute": {"ok": False},
        "download": {"ok": str(home.downloads)},
        "appData": {"ok": f"{home.data}/{shell.app_id}"},
        "unknownDir": {"err": "unknown base directory `root`"},
        "longPath": {"err": "invalid args `path` for command `normalize`: expected a string of at most 4096 bytes"},
        "window.list": {"ok": ["main"]},
        "window.title": {"ok": "ORNIX Chat"},
        "window.theme": {"ok": "light"},
        "window.scaleFactor": {"ok": 1},
        "windowUnknown": {"err": "no window labelled `nope`"},
        "webview.list": {"ok": [{"label": "main", "window": "main"}]},
        "webview.position": {"ok": {"x": 0, "y": 0}},
        "devtoolsOpen": {"ok": {"open": True}},
        "devtoolsClose": {"ok": {"open": False}},
        "toggleMaximize": {"ok": None},
        "menuInsert": {"ok": None},
        "menuChange": {"ok": None},
        "menuRemove": {"ok": None},
        "menuItems": {"ok": [{"kind": "submenu", "id": "file", "text": "File", "enabled": True, "items": [
            {"kind": "normal", "id": "open", "text": "Open\u2026", "enabled": False},
            {"kind": "separator", "id": ""},
            {"kind": "check", "id": "wrap", "text": "Wrap", "enabled": True, "checked": True}]}]},
        "menuTooDeep": {"err": "invalid args `items` for command `insert`: menu item 0.0.0.0.0.0.0.0.0: submenus "
                               "nest at most 8 levels deep"},
        "menuDuplicate": {"err": "invalid args `items` for command `insert`: menu item 0: the id `open` is already "
                                 "in this menu"},
        "menuChain": {"at": 7, "err": "invalid args `items` for command `insert`: menu item 0: submenus nest at "
                                      "most 8 levels deep"},
        "appMenu": {"ok": None},
        "helpMenu": {"ok": None},
        "windowMenu": {"ok": None},
        "popup": {"ok": None},
        "popupNaN": {"err": "invalid args `x` for command `popup`: expected a number"},
    }
    for name in ("plugin:window|set_size", "plugin:window|close", "plugin:webview|set_position", "plugin:log|log",
                 "plugin:deep-link|get_current"):
        expected[name] = {"err": f"Command {name} not allowed by ACL"}
    for key, want in expected.items():
        assert r[key] == want, (key, r[key])

    assert r["png"]["ok"]["width"] == 3 and r["fromPath"]["ok"]["width"] == 2
    assert r["closeAgain"] == r["sizeClosed"] == {"err": f"unknown resource id {r['png']['ok']['rid'] + 1}"}
    assert r["menu"]["ok"]["rid"] > 0
    size = r["window.size"]["ok"]
    assert size["inner"] == {"width": 1280, "height": 840} and size["outer"]["width"] >= 1280, size
    assert set(r["window.position"]["ok"]) == {"inner", "outer"}
    state = r["window.state"]["ok"]
    assert state["visible"] is True and state["maximized"] is False and state["resizable"] is True, state
    monitors = r["window.monitors"]["ok"]
    assert monitors["current"]["size"] == {"width": 1400, "height": 1000}, monitors
    assert len(monitors["all"]) == 1
    assert set(r["window.cursorPosition"]["ok"]) == {"x", "y"}
    assert r["webview.size"]["ok"] == {"width": 1280, "height": 840}

    # The tray: a clear error without a watcher, then an icon and its menu.
    assert shell.report("noTray") == {"err": "no system tray is available: nothing on the session bus runs a "
                                             "StatusNotifierWatcher"}
    watcher = Watcher()
    try:
        registered = watcher.read()["registered"]
        assert registered["path"].startswith("/StatusNotifierItem/")
        t = shell.report("tray")
        rid = t["create"]["ok"]["rid"]
        assert t["find"] == {"ok": rid} and t["findNone"] == {"ok": None}
        assert t["duplicate"] == {"err": "a tray icon with the id `main-tray` exists"}
        assert t["wrongKind"]["err"].endswith("is not a menu")

        props = watcher.ask(op="props")
        assert props["Id"] == "main-tray" and props["Title"] == "ORNIX Chat" and props["Status"] == "Active"
        assert props["IconPixmap"] == [[3, 2, 24]] and props["ToolTip"] == ["", "ORNIX Chat", "Chat"], props

        layout = watcher.ask(op="layout")
        show = next(item for item in layout["items"] if item.get("label") == "Show")
        assert [item.get("label") for item in layout["items"]] == ["Show"]
        clicked = watcher.ask(op="call", object="menu", interface="com.canonical.dbusmenu", method="Event",
                              signature="(isvu)", args=[show["id"], "clicked", {"variant": "i", "value": 0}, 0])
        assert clicked == {"ok": []}, clicked
        assert shell.report("activated") == {"menu": t["menu"], "id": "show"}

        # The item removed from the menu is gone for the host too; hostile calls get errors.
        for args, signature, method in (
                ([show["id"] + 1, "clicked", {"variant": "i", "value": 0}, 0], "(isvu)", "Event"),
                ([-5, "clicked", {"variant": "i", "value": 0}, 0], "(isvu)", "Event"),
                (["clicked"], "(s)", "Event"),
                ([2147483647, -1, []], "(iias)", "GetLayout")):
            answer = watcher.ask(op="call", object="menu", interface="com.canonical.dbusmenu", method=method,
                                 signature=signature, args=args)
            assert answer.get("error") == "org.freedesktop.DBus.Error.InvalidArgs", (method, args, answer)
        activated = watcher.ask(op="call", object="item", interface="org.kde.StatusNotifierItem",
                                method="Activate", signature="(ii)", args=[10, 20])
        assert activated == {"ok": []}
        assert shell.report("trayActivated") == {"tray": rid, "id": "main-tray", "action": "activate", "x": 10,
                                                 "y": 20}
    finally:
        watcher.stop()

    foreign = shell.report("foreign")
    for name in AREAS:
        assert foreign[name] == {"status": 400, "body": f"Command {name} not allowed by ACL"}, (name, foreign[name])
    assert shell.alive()
