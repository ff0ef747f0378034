"""The desktops a user runs, started by the tests beside the bare X server that
run.sh provides: GNOME's compositor (mutter) headless on Wayland, PipeWire
with WirePlumber and its PulseAudio server, and a stand-in for the desktop's
settings portal on the test's session bus. Each runs on a runtime directory
of its own and is ended by its fixture."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
# Generous: on a busy machine under the sanitizers a service takes long to start.
START = 60.0


def write_tone(path):
    """Two seconds of a 1 kHz tone of amplitude 0.5, stereo float32 at 48 kHz."""
    import math
    import struct
    with path.open("wb") as f:
        for k in range(48000 * 2):
            v = 0.5 * math.sin(2 * math.pi * 1000 * k / 48000)
            f.write(struct.pack("<ff", v, v))
    return path


def _wait_for(path, proc, what, timeout=START):
    deadline = time.monotonic() + timeout
    while not path.exists():
        if proc.poll() is not None:
            raise AssertionError(f"{what} ended with {proc.returncode} before it was ready")
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} was not ready within {timeout}s")
        time.sleep(0.05)


def _end(proc, timeout=10):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGCONT)
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class WaylandCompositor:
    """mutter --headless with one virtual monitor; the shell reaches it
    through env(), which also takes the X display away. Its socket is in the
    test's runtime directory under a name of its own, as on a desktop: the
    engine's sandbox lends the web process the display by that name there."""

    _count = 0

    def __init__(self, size="1280x800"):
        WaylandCompositor._count += 1
        self.root = Path(tempfile.mkdtemp(prefix="ornix-wayland-"))
        self.runtime = Path(os.environ["XDG_RUNTIME_DIR"])
        self.display = f"wayland-ornix-{os.getpid()}-{WaylandCompositor._count}"
        self.socket = self.runtime / self.display
        self.size = size
        self.proc = None
        self.log = self.root / "mutter.log"

    def start(self):
        self.socket.unlink(missing_ok=True)
        Path(str(self.socket) + ".lock").unlink(missing_ok=True)
        env = dict(os.environ, HOME=str(self.root))
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        with self.log.open("ab") as log:
            self.proc = subprocess.Popen(
                ["mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", self.size,
                 "--wayland-display", self.display],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        _wait_for(self.socket, self.proc, "mutter")

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)

    def close(self):
        _end(self.proc)
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self):
        return {"GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": self.display, "DISPLAY": None}


class PipeWireSound:
    """PipeWire, WirePlumber and pipewire-pulse on a private runtime
    directory, with the null sink "ornix_pw" as the default output; what the
    meter hears reaches it through PulseAudio's protocol, as on a GNOME
    desktop of Debian 12."""

    SINK = "ornix_pw"

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="ornix-pipewire-"))
        self.root.chmod(0o700)
        self.socket = self.root / "pulse" / "native"
        self.server = f"unix:{self.socket}"
        self.procs = {}
        self.tone = write_tone(self.root / "tone.raw")

    def _env(self):
        env = dict(os.environ, XDG_RUNTIME_DIR=str(self.root), PIPEWIRE_RUNTIME_DIR=str(self.root),
                   HOME=str(self.root), XDG_CONFIG_HOME=str(self.root / "config"),
                   XDG_STATE_HOME=str(self.root / "state"))
        env.pop("PULSE_SERVER", None)
        return env

    def _spawn(self, name):
        log = (self.root / f"{name}.log").open("ab")
        self.procs[name] = subprocess.Popen([name], env=self._env(), stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=log)

    def start(self):
        self.socket.unlink(missing_ok=True)
        self._spawn("pipewire")
        _wait_for(self.root / "pipewire-0", self.procs["pipewire"], "pipewire")
        self._spawn("wireplumber")
        self._spawn("pipewire-pulse")
        _wait_for(self.socket, self.procs["pipewire-pulse"], "pipewire-pulse")
        self.pactl("load-module", "module-null-sink", f"sink_name={self.SINK}", "rate=48000", "channels=2")
        self.wait_default(self.SINK)

    def wait_default(self, sink, timeout=START):
        """Makes `sink` the default output once the session manager knows it."""
        deadline = time.monotonic() + timeout
        while True:
            # Until the session manager has published its default-device
            # metadata, pipewire-pulse answers "Not supported" (a busy
            # machine starts WirePlumber late).
            if sink in self.pactl("list", "short", "sinks"):
                chosen = subprocess.run(["pactl", "set-default-sink", sink], capture_output=True, text=True,
                                        timeout=60, env=dict(os.environ, PULSE_SERVER=self.server))
                if chosen.returncode == 0 and self.pactl("get-default-sink").strip() == sink:
                    return
            assert time.monotonic() < deadline, f"{sink} never became the default output"
            time.sleep(0.2)

    def kill(self):
        """The whole sound server dies, as after a crash."""
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)

    def close(self):
        for proc in reversed(list(self.procs.values())):
            _end(proc)
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self):
        return {"PULSE_SERVER": self.server}

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=dict(os.environ, PULSE_SERVER=self.server), check=True,
                              capture_output=True, text=True, timeout=60).stdout

    def play(self, sink):
        subprocess.run(["pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                        f"--device={sink}", str(self.tone)], env=dict(os.environ, PULSE_SERVER=self.server),
                       check=True, timeout=60)


class ReadyService:
    """A stand-in service on the test's session bus: a script that prints
    "ready" once it owns its name and ends when its standard input closes."""

    def __init__(self, *argv):
        self.argv = [str(a) for a in argv]
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.terminate()
            self.proc.wait(10)


class SettingsPortal(ReadyService):
    """A stand-in for the desktop's settings portal on the test's session
    bus (settings_portal.py): it owns org.freedesktop.portal.Desktop and
    answers Read and ReadOne with the colour scheme the test sets."""

    def __init__(self, scheme=1, version=2):
        super().__init__("/usr/bin/python3", HERE / "settings_portal.py", scheme, version)

    def command(self, *words):
        """`set N` (changes the scheme and sends SettingChanged), `raw TEXT`
        (SettingChanged with a value in GVariant text form), `forge N` (the
        signal from another peer, not the portal), `flood COUNT N` (COUNT
        changes in a burst, the last one to N)."""
        self.proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "done"


@pytest.fixture
def wayland():
    compositor = WaylandCompositor()
    compositor.start()
    yield compositor
    compositor.close()


@pytest.fixture
def pipewire():
    sound = PipeWireSound()
    sound.start()
    yield sound
    sound.close()


@pytest.fixture
def settings_portal():
    portal = SettingsPortal()
    yield portal
    portal.stop()


def snapshot_colours(shell, path, timeout=90.0):
    """Asks the shell for a snapshot of its window (SIGUSR1) until it shows
    more than a background; returns the distinct colours and how often each
    shows. The shell must run with ORNIX_TEST_SNAPSHOT=path."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from collections import Counter
    from gi.repository import GdkPixbuf

    deadline = time.monotonic() + timeout
    seen = "no snapshot"
    while True:
        before = len(shell.matching(r"\[framework::testing\]\[INFO\] snapshot \d+$"))
        shell.proc.send_signal(signal.SIGUSR1)
        try:
            shell.wait_for(r"\[framework::testing\]\[INFO\] snapshot " + str(before + 1) + "$", timeout=30)
            pixbuf = GdkPixbuf.Pixbuf.new_from_file(str(path))
            data = pixbuf.get_pixels()
            stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
            colours = Counter(bytes(data[y * stride + x * channels:y * stride + x * channels + 3])
                              for y in range(0, pixbuf.get_height(), 3) for x in range(0, pixbuf.get_width(), 3))
            background, count = colours.most_common(1)[0]
            if len(colours) >= 4 and sum(colours.values()) - count >= 0.002 * sum(colours.values()):
                return colours, pixbuf
            seen = f"{len(colours)} colours, background {background.hex()}"
        except AssertionError as error:
            seen = str(error).splitlines()[0]
        if time.monotonic() > deadline:
            raise AssertionError(f"the window stayed blank: {seen}")
        time.sleep(0.5)


class Steps:
    """What desktop.html does next: its web origin's /v1/next answers one
    queued action a request ({} while none waits)."""

    def __init__(self, server):
        import json
        import threading
        from conftest import Route
        self._queue = []
        self._lock = threading.Lock()

        def next_step(handler):
            with self._lock:
                step = self._queue.pop(0) if self._queue else {}
            return Route(200, json.dumps(step), content_type="application/json")

        server.route("/v1/next", next_step)

    def do(self, action):
        with self._lock:
            self._queue.append({"do": action})


def pdf_page(path, timeout=60.0):
    """(width, height) in points of the first page of a finished PDF."""
    import re
    deadline = time.monotonic() + timeout
    last = ""
    while time.monotonic() < deadline:
        if path.exists() and path.stat().st_size > 0:
            done = subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True)
            size = re.search(r"^Page size:\s+([0-9.]+) x ([0-9.]+) pts", done.stdout, re.M)
            if done.returncode == 0 and size:
                return round(float(size.group(1))), round(float(size.group(2)))
            last = done.stderr
        time.sleep(0.2)
    raise AssertionError(f"no readable PDF at {path}: {last}")


def close_x_window(window):
    """Asks an X window to close as a window manager's close button does
    (WM_DELETE_WINDOW): the application hears a close request and ends as
    after a person's close, which no xdotool command does."""
    import ctypes
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    assert display, "no X display"
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = int(window)
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.l[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)
