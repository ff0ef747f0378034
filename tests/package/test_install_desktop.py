"""The README's installation into the user's own prefix, on a desktop: the
build folder installed with `cmake --install --prefix ~/.local`, the desktop
database refreshed, and a deep link handed to the desktop's own URL handling
(`gio open`) with a PATH that does not contain ~/.local/bin. The entry names
the installed executable by its path, so the link still reaches it: the
session bus starts it from the installed activation file, and a second link
reaches the running window."""

import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

from conftest import APP_ID, BUILD_DIR, start_session_bus

LAUNCH_TIMEOUT = 120
SYSTEM_PATH = "/usr/bin:/bin"


def wait_log(log: Path, pattern, timeout=LAUNCH_TIMEOUT):
    rx = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if log.exists() and any(rx.search(line) for line in log.read_text(errors="replace").splitlines()):
            return
        time.sleep(0.2)
    tail = log.read_text(errors="replace")[-4000:] if log.exists() else "(no log)"
    raise AssertionError(f"no log line matching {pattern!r} within {timeout}s:\n{tail}")


def test_a_link_reaches_the_build_installed_into_the_users_prefix(tmp_path):
    home = tmp_path / "home"
    prefix = home / ".local"
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") or k == "XDG_RUNTIME_DIR"}
    # The user's own directories by their defaults (named, since the bus daemon
    # takes the home from the password database); no system installation in the way.
    env.update(HOME=str(home), PATH=SYSTEM_PATH, XDG_DATA_HOME=str(prefix / "share"), XDG_DATA_DIRS="/usr/share")
    home.mkdir()

    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)], check=True, capture_output=True)
    subprocess.run(["update-desktop-database", str(prefix / "share/applications")], check=True, env=env)
    program = prefix / "bin/ornix-chat"
    assert program.is_file() and shutil.which("ornix-chat", path=SYSTEM_PATH) is None

    mime = subprocess.run(["gio", "mime", f"x-scheme-handler/{APP_ID}"], env=env, check=True, capture_output=True,
                          text=True).stdout
    assert f"Default application for “x-scheme-handler/{APP_ID}”: {APP_ID}.desktop" in mime, mime

    # A session bus as a desktop session has one: its services come from the
    # standard folders, ~/.local/share/dbus-1/services among them.
    bus, address = start_session_bus(tmp_path, "<standard_session_servicedirs/>", env)
    app_pid = None
    log = home / ".local/state" / APP_ID / "ornix.log"
    try:
        assert address.startswith("unix:")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        for n, path in enumerate(("google", "entra")):
            url = f"{APP_ID}://auth/{path}?code=c{n}&state=s{n}"
            subprocess.run(["gio", "open", url], env=env, check=True, timeout=LAUNCH_TIMEOUT)
            wait_log(log, re.escape(f"link into the app: {APP_ID}://auth/{path}") + "$")
            if app_pid is None:
                owner = subprocess.run(
                    ["dbus-send", f"--bus={address}", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID", f"string:{APP_ID}"],
                    check=True, capture_output=True, text=True).stdout.split()
                app_pid = int(owner[-1])
                assert Path(f"/proc/{app_pid}/exe").resolve() == program.resolve()
        # Both links went to the one instance the first one started.
        assert len(re.findall(r"\] ORNIX linux ", log.read_text())) == 1
    finally:
        if app_pid is not None:
            os.kill(app_pid, signal.SIGTERM)
            deadline = time.monotonic() + 10
            while Path(f"/proc/{app_pid}").exists() and time.monotonic() < deadline:
                time.sleep(0.1)
        bus.terminate()
        bus.wait(10)
