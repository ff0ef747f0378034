#!/usr/bin/env python3
"""Benchmarks of the shell's spine, printed as figures and ratios:

  startup   median time from process start to the first render of the
            built-in web build, the shell against a bare WebKitGTK program
            that shows the same build from plain files (target <= 1.15x)
  ipc       calls per second of a cheap command against plain fetches of a
            custom-scheme resource in the same engine (target >= 0.8x)

  bench/spine.py [startup|ipc|all] [--build build/bench] [--runs 9]

Re-runs itself under a private session bus and X display when needed.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def cache_value(build: Path, name: str) -> str:
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise SystemExit(f"{name} not in {build}/CMakeCache.txt")


def time_to_line(argv, pattern, env, timeout=60.0):
    """Seconds from spawning argv until a stdout line matches pattern."""
    rx = re.compile(pattern)
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    found = []

    def read():
        for line in proc.stdout:
            if rx.search(line):
                found.append(time.perf_counter() - start)
                return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout)
    proc.kill()
    proc.wait()
    if not found:
        raise SystemExit(f"{argv[0]}: no line matching {pattern!r} within {timeout}s")
    return found[0]


def fresh_env(tmp: Path):
    env = dict(os.environ)
    for name in ("data", "state", "config", "cache"):
        (tmp / name).mkdir(parents=True, exist_ok=True)
    env.update(HOME=str(tmp), XDG_DATA_HOME=str(tmp / "data"), XDG_STATE_HOME=str(tmp / "state"),
               XDG_CONFIG_HOME=str(tmp / "config"), XDG_CACHE_HOME=str(tmp / "cache"))
    env.pop("ORNIX_NATIVE_VERBOSE", None)
    return env


def startup(build: Path, runs: int):
    shell = build / "src/app/ornix-chat"
    bare = build / "bench/bare_webkit"
    web_build = cache_value(build, "ORNIX_EMBEDDED_WEB_BUILD_DIR")
    times = {"shell": [], "bare": []}
    for i in range(runs + 1):  # the first round warms the disk cache and is dropped
        for name in ("shell", "bare"):
            tmp = Path(tempfile.mkdtemp(prefix="ornix-bench-"))
            try:
                env = fresh_env(tmp)
                if name == "shell":
                    t = time_to_line([str(shell)], r"page rendered at ", env)
                else:
                    t = time_to_line([str(bare), web_build], r"^rendered$", env)
            finally:
                shutil.rmtree(tmp, ignore_errors=True)
            if i:
                times[name].append(t)
    shell_ms = statistics.median(times["shell"]) * 1000
    bare_ms = statistics.median(times["bare"]) * 1000
    print(f"startup: shell median {shell_ms:.0f} ms, bare WebKitGTK median {bare_ms:.0f} ms, "
          f"ratio {shell_ms / bare_ms:.3f} (target <= 1.15, {runs} runs each)")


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", nargs="?", default="all", choices=["startup", "ipc", "all"])
    parser.add_argument("--build", default=str(ROOT / "build/bench"))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--calls", type=int, default=10000)
    args = parser.parse_args()
    if not os.environ.get("ORNIX_BENCH_SESSION"):
        env = dict(os.environ, ORNIX_BENCH_SESSION="1", WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1",
                   GDK_BACKEND="x11")
        runtime = tempfile.mkdtemp(prefix="ornix-run-")
        os.chmod(runtime, 0o700)
        env["XDG_RUNTIME_DIR"] = runtime
        cmd = ["dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1400x1000x24",
               sys.executable, __file__, *sys.argv[1:]]
        sys.exit(subprocess.call(cmd, env=env))
    build = Path(args.build)
    if args.what in ("startup", "all"):
        startup(build, args.runs)
    if args.what in ("ipc", "all"):
        ipc(build, args.calls)


if __name__ == "__main__":
    main()
