#!/usr/bin/env python3
"""Benchmark of applying a web build update, printed as figures and ratios:

  time      the shell's verification, SHA-256, unpacking and durable staging
            (every file on the disk before the state names the build) of a
            ~100 MiB archive held in memory, against `bsdtar -xzf` of the same
            file followed by `sync -f` on the same file system (target
            <= 1.0x); `bsdtar -xzf` alone is printed for reference
  memory    peak resident memory of the shell's path, against the archive
            size plus 64 MiB (target <= 1.0x)

  bench/web_bundle.py [--build build/bench] [--runs 3] [--keep DIR]

The archive is a web build of thousands of small text files (scripts, styles,
pages) and a few large, barely compressible ones (media, fonts, wasm), packed
and signed with ornix-bundle.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

WORDS = ("function const return export import default class this props state render value "
         "async await promise window document element style color margin padding flex grid "
         "message conversation project file research memory template canvas").split()


def make_build(root: Path, rng: random.Random):
    (root / "index.html").write_text('<!doctype html><div id="root"></div><script src="/assets/main.js"></script>')
    (root / "native-build.json").write_text(json.dumps({"build": 1000, "version": "bench", "minBridge": 1}))
    total = 0
    for i in range(4000):
        d = root / "assets" / f"chunk{i % 40:02d}"
        d.mkdir(parents=True, exist_ok=True)
        n = rng.randint(1000, 30000)
        words = []
        size = 0
        while size < n:
            w = rng.choice(WORDS) + (str(rng.randint(0, 99999)) if rng.random() < 0.3 else "")
            words.append(w)
            size += len(w) + 1
        text = " ".join(words)
        (d / f"m{i}.{('js', 'css', 'html', 'json')[i % 4]}").write_text(text)
        total += len(text)
    media = root / "media"
    media.mkdir()
    for i in range(4):
        (media / f"large{i}.bin").write_bytes(rng.randbytes(21 * 1024 * 1024))
        total += 21 * 1024 * 1024
    return total


def timed(argv, **kw):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    build = Path(args.build)
    tool = build / "src" / "tools" / "ornix-bundle"
    apply = build / "bench" / "web_bundle_apply"
    for exe in (tool, apply):
        if not exe.exists():
            sys.exit(f"{exe} is missing: cmake --preset bench && cmake --build --preset bench "
                     "--target ornix-bundle web_bundle_apply")

    with tempfile.TemporaryDirectory(prefix="ornix-bench-", dir=os.environ.get("TMPDIR")) as tmp:
        tmp = Path(tmp)
        src = tmp / "build"
        src.mkdir()
        raw = make_build(src, random.Random(7))
        pub = subprocess.run([str(tool), "keygen", "--out", str(tmp / "key.pem")], check=True,
                             capture_output=True, text=True).stdout.strip()
        subprocess.run([str(tool), "pack", str(src), "--key", str(tmp / "key.pem"), "--url", "/w.tar.gz",
                        "--out", str(tmp / "out")], check=True, stdout=subprocess.DEVNULL)
        archive = tmp / "out" / "web-1000.tar.gz"
        envelope = tmp / "out" / "web-bundle.json"
        size = archive.stat().st_size
        files = sum(1 for p in src.rglob("*") if p.is_file())
        print(f"archive: {size / 2**20:.1f} MiB ({raw / 2**20:.1f} MiB in {files} files)")
        archive.read_bytes()  # both sides start from a file in the page cache

        shell_times, tool_times, plain_times, peaks = [], [], [], []
        for run in range(args.runs):
            subprocess.run(["sync", "-f", str(tmp)], check=True)
            dest = tmp / f"shell{run}"
            out = subprocess.run([str(apply), pub, str(envelope), str(archive), str(dest)], check=True,
                                 capture_output=True, text=True).stdout
            result = json.loads(out)
            shell_times.append(result["seconds"])
            peaks.append(result["peak_rss_kib"] * 1024)
            shutil.rmtree(dest)

            # Nothing of the previous unpack may wait for the disk any more.
            subprocess.run(["sync", "-f", str(tmp)], check=True)
            dest = tmp / f"tools{run}"
            dest.mkdir()
            plain = timed(["bsdtar", "-xzf", str(archive), "-C", str(dest)])
            plain_times.append(plain)
            tool_times.append(plain + timed(["sync", "-f", str(dest)]))
            shutil.rmtree(dest)
            subprocess.run(["sync", "-f", str(tmp)], check=True)

        shell_t = statistics.median(shell_times)
        tool_t = statistics.median(tool_times)
        plain_t = statistics.median(plain_times)
        peak = max(peaks)
        budget = size + 64 * 2**20
        print(f"time    shell verify+hash+unpack+flush {shell_t:.3f} s   bsdtar -xzf + sync -f {tool_t:.3f} s   "
              f"ratio {shell_t / tool_t:.2f}x (target <= 1.0x)")
        print(f"        bsdtar -xzf alone {plain_t:.3f} s   ratio {shell_t / plain_t:.2f}x")
        print(f"memory  shell peak {peak / 2**20:.1f} MiB   archive + 64 MiB {budget / 2**20:.1f} MiB   "
              f"ratio {peak / budget:.2f}x (target <= 1.0x)")


if __name__ == "__main__":
    main()
