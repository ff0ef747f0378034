#!/usr/bin/env python3
"""Benchmarks of the shell's spine, printed as figures and ratios:

  startup   time from process start to the first paint of the built-in web
            client (something mounted into its #root, the shell's own render
            signal) and the summed proportional memory (PSS) of the process
            tree 1.5 s later; medians of interleaved runs of
              - ornix-chat as a user starts it,
              - a bare WebKitGTK program with the engine's defaults,
              - the same bare program with the settings the shell chose,
              - Chromium's app mode on the same client over loopback HTTP
                (skipped when chromium is not installed).
            Targets: first paint <= 0.85x Chromium's, PSS <= 0.6x the bare
            engine with defaults, the shell <= 1.10x the bare engine with the
            same settings.
  ipc       calls per second of a cheap command against plain fetches of a
            custom-scheme resource in the same engine (target >= 0.8x)
  frame     what the window shows while the shell starts with the desktop
            preferring dark (a settings portal on the private bus says so):
            from process start until the window first shows the page's own
            dark pixels (the static first frame of index.html, or the app),
            and until the app is mounted into #root; and in how many runs the
            window showed white before the page (a white flash). Read from
            the X server's pixels, so it is what a user sees. --shell (given
            more than once) compares programs, e.g. a build without the
            static frame; medians of interleaved runs.

  bench/spine.py [startup|ipc|frame|all] [--build build/bench] [--runs 7] [--settle 1.5] [--shell PROGRAM]...

Re-runs itself under a private session bus and X display when needed. The
machine should be quiet: the load average is printed with the figures.
"""

import argparse
import ctypes
import ctypes.util
import json
import mimetypes
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def cache_value(build: Path, name: str) -> str:
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise SystemExit(f"{name} not in {build}/CMakeCache.txt")


def fresh_env(tmp: Path):
    env = dict(os.environ)
    for name in ("data", "state", "config", "cache"):
        (tmp / name).mkdir(parents=True, exist_ok=True)
    env.update(HOME=str(tmp), XDG_DATA_HOME=str(tmp / "data"), XDG_STATE_HOME=str(tmp / "state"),
               XDG_CONFIG_HOME=str(tmp / "config"), XDG_CACHE_HOME=str(tmp / "cache"))
    env.pop("ORNIX_NATIVE_VERBOSE", None)
    return env


class Run:
    """One program from spawn to exit: its process tree, its standard output,
    and the moment the first render was reported."""

    def __init__(self, argv, env, pattern=None):
        self.lines = []
        self.rendered = None
        self._event = threading.Event()
        self._rx = re.compile(pattern) if pattern else None
        self.start = time.perf_counter()
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     errors="replace", start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if self._rx is not None and self.rendered is None and self._rx.search(line):
                self.mark()

    def mark(self):
        if self.rendered is None:
            self.rendered = time.perf_counter() - self.start
            self._event.set()

    def wait_rendered(self, timeout):
        if not self._event.wait(timeout):
            self.stop()
            tail = "\n".join(self.lines[-20:])
            raise SystemExit(f"{self.proc.args[0]}: no first render within {timeout} s; output:\n{tail}")
        return self.rendered

    def tree(self):
        """The process, its descendants and the members of its session (a
        helper may have been handed to another parent)."""
        parents, sessions = {}, {}
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            parents[int(entry.name)] = int(fields[1])
            sessions[int(entry.name)] = int(fields[3])
        found = {self.proc.pid} | {pid for pid, sid in sessions.items() if sid == self.proc.pid}
        while True:
            more = {pid for pid, ppid in parents.items() if ppid in found} - found
            if not more:
                return found
            found |= more

    def pss_bytes(self):
        total = 0
        for pid in self.tree():
            try:
                for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
            except (OSError, ValueError):
                pass  # gone meanwhile
        return total

    def stop(self):
        pids = self.tree()
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and any(Path(f"/proc/{pid}").exists() for pid in pids):
                self.proc.poll()
                time.sleep(0.05)
        self.proc.wait()


WATCH_SCRIPT = (ROOT / "bench/watch_root.js").read_bytes()


class BuildServer:
    """The web build over loopback HTTP for the browser, with the shell's render
    signal (something mounted into #root) sent back as a beacon."""

    def __init__(self, root: Path):
        self.current = None
        outer = self
        root = root.resolve()

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.path == "/__rendered" and outer.current is not None:
                    outer.current.mark()
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                if path == "/__watch.js":
                    body, kind = WATCH_SCRIPT, "text/javascript"
                else:
                    file = (root / path.lstrip("/")).resolve()
                    if root not in file.parents or not file.is_file():
                        file = root / "index.html"  # the client's routes
                    body = file.read_bytes()
                    kind = mimetypes.guess_type(file.name)[0] or "application/octet-stream"
                    if file.suffix in (".js", ".mjs"):
                        kind = "text/javascript"
                    if file == root / "index.html":
                        body = body.replace(b"<head>", b'<head><script src="/__watch.js"></script>', 1)
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def hold_display():
    """Stays connected to the X server as a desktop's window manager does:
    a server left without clients resets itself, and the next program to
    start would wait for that."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    display = xlib.XOpenDisplay(None)
    if not display:
        raise SystemExit("cannot open the X display")
    return xlib, display


def same_settings(line: str):
    """The environment and bare_webkit arguments that repeat what the shell's
    rendering line says it chose."""
    env, args = {}, []
    if "GTK cairo renderer" in line:
        env["GSK_RENDERER"] = "cairo"
    if "GTK OpenGL off" in line:
        version = subprocess.run(["pkg-config", "--modversion", "gtk4"], capture_output=True, text=True).stdout
        minor = int(version.split(".")[1]) if version.count(".") >= 1 else 0
        env.update({"GDK_DISABLE": "gl"} if minor >= 16 else {"GDK_DEBUG": "gl-disable"})
    if "DMA-BUF renderer off" in line:
        env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1"
    if "WebKit hardware acceleration off" in line:
        args.append("--no-acceleration")
    return env, args


def startup(build: Path, runs: int, settle: float):
    shell = build / "src/app/ornix-chat"
    bare = build / "bench/bare_webkit"
    web_build = Path(cache_value(build, "ORNIX_EMBEDDED_WEB_BUILD_DIR"))
    chromium = shutil.which("chromium")
    names = ["shell", "bare", "bare-same"] + (["chromium"] if chromium else [])
    labels = {"shell": "ornix-chat, as a user starts it",
              "bare": "bare WebKitGTK, engine defaults",
              "bare-same": "bare WebKitGTK, the shell's settings",
              "chromium": "Chromium --app, loopback HTTP"}
    desktop = hold_display()  # noqa: F841 (kept open for the whole run)
    tmp = Path(tempfile.mkdtemp(prefix="ornix-bench-"))
    server = BuildServer(web_build) if chromium else None
    # Each program keeps its home across its runs, as a returning user's does;
    # the first round fills them and warms the disk cache, and is dropped.
    envs = {name: fresh_env(tmp / name) for name in names}
    chosen = {"line": None, "env": {}, "args": []}

    def spawn(name):
        env = envs[name]
        if name == "shell":
            return Run([str(shell)], env, r"page rendered at ")
        if name == "bare":
            return Run([str(bare), str(web_build)], env, r"^rendered$")
        if name == "bare-same":
            return Run([str(bare), *chosen["args"], str(web_build)], {**env, **chosen["env"]}, r"^rendered$")
        flags = ["--no-first-run", "--no-default-browser-check", "--password-store=basic", "--window-size=1280,840",
                 f"--user-data-dir={tmp / name / 'profile'}"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium refuses to start as root otherwise
        server.current = Run([chromium, *flags, f"--app={server.origin}/"], env)
        return server.current

    figures = {name: {"paint": [], "pss": []} for name in names}
    try:
        for i in range(runs + 1):
            order = names[i % len(names):] + names[:i % len(names)]  # interleaved, each round rotated
            for name in order if i else names:
                run = spawn(name)
                try:
                    paint = run.wait_rendered(120)
                    time.sleep(settle)
                    pss = run.pss_bytes()
                    if name == "shell" and chosen["line"] is None:
                        line = next((l for l in run.lines if "[framework::render]" in l), "")
                        chosen["line"] = line.split("] ", 1)[-1] if line else "(no rendering line in the log)"
                        chosen["env"], chosen["args"] = same_settings(line)
                finally:
                    run.stop()
                if i:
                    figures[name]["paint"].append(paint)
                    figures[name]["pss"].append(pss)
    finally:
        if server:
            server.close()
        shutil.rmtree(tmp, ignore_errors=True)

    med = {name: (statistics.median(f["paint"]), statistics.median(f["pss"])) for name, f in figures.items()}
    print(f"startup: first paint (from process start until something is mounted into #root) and PSS of the "
          f"process tree {settle:g} s later; medians (and ranges) of {runs} interleaved runs; load average "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"  the shell chose: {chosen['line']}")
    for name in names:
        paints, psses = figures[name]["paint"], figures[name]["pss"]
        print(f"  {labels[name]:<38} first paint {med[name][0] * 1000:5.0f} ms ({min(paints) * 1000:.0f}-"
              f"{max(paints) * 1000:.0f})   PSS {med[name][1] / 1e6:4.0f} MB ({min(psses) / 1e6:.0f}-"
              f"{max(psses) / 1e6:.0f})")
    if not chromium:
        print(f"  {labels['chromium']:<38} skipped: chromium is not installed")
    paint, pss = med["shell"]
    if chromium:
        print(f"  first paint, shell / Chromium app mode        {paint / med['chromium'][0]:.2f} (target <= 0.85)")
    print(f"  PSS, shell / bare engine with defaults        {pss / med['bare'][1]:.2f} (target <= 0.60)")
    print(f"  shell / bare engine with the same settings    first paint {paint / med['bare-same'][0]:.2f}, "
          f"PSS {pss / med['bare-same'][1]:.2f} (target <= 1.10)")


def ipc(build: Path, n: int):
    test_binary = build / "tests/e2e/ornix-chat-test"
    tmp = Path(tempfile.mkdtemp(prefix="ornix-bench-"))
    try:
        env = fresh_env(tmp)
        env["ORNIX_TEST_CONFIG"] = json.dumps({"appId": "com.ornix.bench", "startPage": f"bench-ipc.html?n={n}"})
        proc = subprocess.Popen([str(test_binary)], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True)
        result = None
        deadline = time.monotonic() + 300
        for line in proc.stdout:
            if "[test] bench=" in line:
                result = json.loads(line.split("[test] bench=", 1)[1])
                break
            if time.monotonic() > deadline:
                break
        proc.kill()
        proc.wait()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if result is None:
        raise SystemExit("ipc: no result from the bench page")
    print(f"ipc: {result['commandRate']:.0f} command calls/s, {result['plainRate']:.0f} plain scheme fetches/s, "
          f"ratio {result['ratio']:.3f} (target >= 0.8, {result['n']} calls each)")


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class ScreenProbe:
    """Rows of the screen's pixels as the X server holds them (no window
    manager or compositor runs, so that is what a user would see)."""

    ROWS = (150, 300, 500, 700)

    def __init__(self):
        self.xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xlib.XOpenDisplay.restype = ctypes.c_void_p
        self.xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.xlib.XGetImage.restype = ctypes.POINTER(XImage)
        self.xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                        ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.xlib.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xlib.XFree.argtypes = [ctypes.c_void_p]
        self.display = self.xlib.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("cannot open the X display")
        self.root = self.xlib.XDefaultRootWindow(self.display)
        self.width = self.xlib.XDisplayWidth(self.display, 0)

    def colours(self):
        """The set of (r, g, b) on the probed rows."""
        seen = set()
        for y in self.ROWS:
            image = self.xlib.XGetImage(self.display, self.root, 0, y, self.width, 1, 0xFFFFFFFF, 2)  # ZPixmap
            if not image:
                continue
            img = image.contents
            if img.bits_per_pixel == 32:
                row = ctypes.string_at(img.data, img.width * 4)
                seen.update({(row[i + 2], row[i + 1], row[i]) for i in range(0, len(row), 4)})
            self.xlib.XFree(img.data)
            self.xlib.XFree(image)
        return seen


# The dark page's background and panel colours (web/src/styles.css and
# web/index.html); white is what an engine shows before a page paints.
DARK_PAGE = {(0x15, 0x18, 0x1E), (0x1D, 0x21, 0x29)}
WHITE = (255, 255, 255)


def frame(build: Path, runs: int, shells):
    programs = [Path(p) for p in shells] or [build / "src/app/ornix-chat"]
    # Debian's Python, which has the GObject bindings the stand-in needs.
    python = "/usr/bin/python3" if Path("/usr/bin/python3").exists() else sys.executable
    portal = subprocess.Popen([python, str(ROOT / "tests/e2e/settings_portal.py"), "1", "2"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if portal.stdout.readline().strip() != "ready":
        raise SystemExit("the settings portal stand-in did not start")
    desktop = hold_display()  # noqa: F841
    probe = ScreenProbe()
    tmp = Path(tempfile.mkdtemp(prefix="ornix-bench-"))
    figures = {str(p): {"page": [], "mounted": [], "white": 0} for p in programs}
    try:
        for i in range(runs + 1):
            order = programs[i % len(programs):] + programs[:i % len(programs)]
            for program in order:
                # A fresh home each run: the window opens where and as large as the first time.
                home = tmp / f"{i}-{program.parent.name}-{program.name}"
                run = Run([str(program)], fresh_env(home), r"page rendered at ")
                page = None
                white = False
                deadline = time.perf_counter() + 120
                while page is None and time.perf_counter() < deadline:
                    colours = probe.colours()
                    now = time.perf_counter() - run.start
                    if colours & DARK_PAGE:
                        page = now
                    elif WHITE in colours:
                        white = True
                    time.sleep(0.004)
                try:
                    mounted = run.wait_rendered(120)
                finally:
                    run.stop()
                if page is None:
                    raise SystemExit(f"{program}: the window never showed the dark page")
                if i:
                    f = figures[str(program)]
                    f["page"].append(page)
                    f["mounted"].append(mounted)
                    f["white"] += white
    finally:
        portal.stdin.close()
        portal.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"frame: the desktop prefers dark; from process start, medians (and ranges) of {runs} interleaved runs; "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for program, f in figures.items():
        print(f"  {program}\n    window shows the dark page {statistics.median(f['page']) * 1000:5.0f} ms "
              f"({min(f['page']) * 1000:.0f}-{max(f['page']) * 1000:.0f})   app mounted "
              f"{statistics.median(f['mounted']) * 1000:5.0f} ms ({min(f['mounted']) * 1000:.0f}-"
              f"{max(f['mounted']) * 1000:.0f})   white before the page in {f['white']} of {runs} runs")


def run_in_bench_session(script):
    """Runs `script` again (with this process's arguments) under a private
    session bus and X display, unless this already is that run."""
    if os.environ.get("ORNIX_BENCH_SESSION"):
        return
    # Nothing around the programs that would choose their rendering path.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("GSK_", "WEBKIT_", "LIBGL_", "GALLIUM_")) and k not in ("GDK_DEBUG", "GDK_DISABLE")}
    env.update(ORNIX_BENCH_SESSION="1", GDK_BACKEND="x11")
    runtime = tempfile.mkdtemp(prefix="ornix-run-")
    os.chmod(runtime, 0o700)
    env["XDG_RUNTIME_DIR"] = runtime
    # A black screen behind the window (not the server's patterned one), so
    # that white on screen is the window's.
    cmd = ["dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1400x1000x24 -br",
           sys.executable, script, *sys.argv[1:]]
    sys.exit(subprocess.call(cmd, env=env))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", nargs="?", default="all", choices=["startup", "ipc", "frame", "all"])
    parser.add_argument("--build", default=str(ROOT / "build/bench"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--settle", type=float, default=1.5, help="seconds between first paint and the PSS sample")
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--shell", action="append", default=[], help="frame: a program to start (more than once to compare)")
    args = parser.parse_args()
    run_in_bench_session(__file__)
    build = Path(args.build)
    if args.what in ("startup", "all"):
        startup(build, args.runs, args.settle)
    if args.what in ("ipc", "all"):
        ipc(build, args.calls)
    if args.what in ("frame", "all"):
        frame(build, args.runs, args.shell)


if __name__ == "__main__":
    main()
