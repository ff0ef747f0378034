"""The packaged shell on a desktop: the package's files unpacked into a
temporary root that XDG_DATA_DIRS points into, its executable started under
Xvfb, and a deep link handed to the desktop's own URL handling (`gio open`)
reaching the running window, or starting the shell through D-Bus activation
when none runs. The window carries the application's class and the package's
icon.

GIO offers only entries whose program exists, and the package names
/usr/bin/ornix-chat. The unpacked root stands in for an installation under
<root>/usr, so its two files that name the executable get that prefix, just as
installing there would write them; everything else in them stays as packaged.
The desktop database is indexed as the desktop-file-utils trigger does after
an installation."""

import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import APP_ID, read_entry, start_session_bus

LAUNCH_TIMEOUT = 120


@pytest.fixture(scope="module")
def installed(root):
    share = root / "usr/share"
    for path, key, rest in ((share / "applications" / f"{APP_ID}.desktop", "Exec", " %U"),
                            (share / "dbus-1/services" / f"{APP_ID}.service", "Exec", " --gapplication-service")):
        before = read_entry(path)
        assert before[key] == "/usr/bin/ornix-chat" + rest
        text = path.read_text()
        path.write_text(text.replace(f"\n{key}=/usr/bin/", f"\n{key}={root}/usr/bin/", 1))
        after = read_entry(path)
        assert after == {**before, key: f"{root}/usr/bin/ornix-chat{rest}"}
    subprocess.run(["update-desktop-database", str(share / "applications")], check=True)
    return root


class Desktop:
    """A private home whose desktop looks for applications in the root too."""

    def __init__(self, base: Path, root: Path):
        self.home = base / "home"
        self.env = dict(os.environ)
        self.env.update(
            HOME=str(self.home),
            XDG_DATA_HOME=str(self.home / "data"),
            XDG_STATE_HOME=str(self.home / "state"),
            XDG_CONFIG_HOME=str(self.home / "config"),
            XDG_CACHE_HOME=str(self.home / "cache"),
            XDG_DATA_DIRS=f"{root}/usr/share:/usr/share",
        )
        for key in ("XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            Path(self.env[key]).mkdir(parents=True, exist_ok=True)
        self.log = Path(self.env["XDG_STATE_HOME"]) / APP_ID / "ornix.log"

    def wait_log(self, pattern, timeout=LAUNCH_TIMEOUT):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.log.exists():
                for line in self.log.read_text(errors="replace").splitlines():
                    if rx.search(line):
                        return line
            time.sleep(0.2)
        tail = self.log.read_text(errors="replace")[-4000:] if self.log.exists() else "(no log)"
        raise AssertionError(f"no log line matching {pattern!r} within {timeout}s:\n{tail}")

    def matching(self, pattern):
        rx = re.compile(pattern)
        text = self.log.read_text(errors="replace") if self.log.exists() else ""
        return [line for line in text.splitlines() if rx.search(line)]

    def open(self, url):
        subprocess.run(["gio", "open", url], env=self.env, check=True, timeout=LAUNCH_TIMEOUT)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def link(path):
    return f"{APP_ID}://auth/{path}?code=c1&state=s1"


def logged(url):
    """The link as the log shows it: no query."""
    return re.escape("link into the app: " + url.split("?", 1)[0]) + "$"


def test_a_link_reaches_the_running_window_which_carries_the_packaged_icon(installed, tmp_path):
    desktop = Desktop(tmp_path, installed)
    shell = subprocess.Popen([str(installed / "usr/bin/ornix-chat")], env=desktop.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        desktop.wait_log(r"\[ornix_chat_lib\]\[INFO\] ORNIX linux ")
        # The visible toplevel (GTK also makes an unmapped leader window).
        window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--classname", APP_ID],
                                env=desktop.env, check=True, capture_output=True, text=True,
                                timeout=LAUNCH_TIMEOUT).stdout.split()[0]
        props = subprocess.run(["xprop", "-id", window, "WM_CLASS", "_NET_WM_ICON"], env=desktop.env, check=True,
                               capture_output=True, text=True).stdout
        assert f'WM_CLASS(STRING) = "{APP_ID}", ' in props
        # The icon theme found the package's icon under the application's name.
        assert re.search(r"Icon \(\d+ x \d+\)", props), props

        url = link("from-the-desktop")
        desktop.open(url)
        desktop.wait_log(logged(url))
        assert shell.poll() is None
    finally:
        stop(shell)


@pytest.mark.parametrize("how", ["link", "launcher"])
def test_the_desktop_starts_the_application_through_dbus_activation(installed, tmp_path, how):
    """No instance runs: the session bus starts the packaged executable as a
    service from the package's activation file. A link becomes its launch
    link; the launcher (GNOME's click on the entry) opens the window."""
    desktop = Desktop(tmp_path, installed)
    # Activated services get the bus's environment: this desktop's.
    service_dirs = f"<servicedir>{installed}/usr/share/dbus-1/services</servicedir>"
    bus, address = start_session_bus(tmp_path, service_dirs, desktop.env)
    app_pid = None
    try:
        assert address.startswith("unix:")
        desktop.env["DBUS_SESSION_BUS_ADDRESS"] = address
        if how == "link":
            url = link("cold-start")
            desktop.open(url)
            desktop.wait_log(logged(url))
        else:
            # As a desktop shell launches an entry: found by its id, no URIs.
            launcher = """
import sys
from gi.repository import Gio, GLib
loop = GLib.MainLoop()
def done(app, result):
    app.launch_uris_finish(result)
    loop.quit()
Gio.DesktopAppInfo.new(sys.argv[1]).launch_uris_async([], None, None, done)
loop.run()
"""
            subprocess.run(["/usr/bin/python3", "-c", launcher, f"{APP_ID}.desktop"], env=desktop.env, check=True,
                           timeout=LAUNCH_TIMEOUT)
            desktop.wait_log(r"\[ornix_chat_lib::web_bundle\]\[INFO\] page rendered at /")
            assert not desktop.matching(r"link into the app")
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--classname", APP_ID], env=desktop.env,
                       check=True, capture_output=True, timeout=LAUNCH_TIMEOUT)
        owner = subprocess.run(
            ["dbus-send", f"--bus={address}", "--print-reply=literal", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID", f"string:{APP_ID}"],
            check=True, capture_output=True, text=True).stdout.split()
        app_pid = int(owner[-1])
        assert Path(f"/proc/{app_pid}/cmdline").read_bytes().split(b"\0")[:2] == [
            str(installed / "usr/bin/ornix-chat").encode(), b"--gapplication-service"]
    finally:
        if app_pid is not None:
            os.kill(app_pid, signal.SIGTERM)
            deadline = time.monotonic() + 10
            while Path(f"/proc/{app_pid}").exists() and time.monotonic() < deadline:
                time.sleep(0.1)
        stop(bus)
