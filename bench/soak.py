#!/usr/bin/env python3
"""Soak: does anything grow for ever in a window that stays open all day?

A page in the real window (the test build's ornix-chat-test, pages from
tests/e2e/pages) runs a fixed number of rounds; each round logs `--lines`
distinct console texts (every one goes through the bootstrap's log
de-duplication and the native log) and makes `--calls` command calls, then
rests. After each round the summed proportional memory (PSS) of the process
tree is read. Printed: the tree's PSS after each round and the growth per
round after the second (the first rounds fill caches and pools that then stay),
as the least-squares slope: the engine's garbage collection makes single
samples swing by tens of MB.

Target: growth per round after the second <= 1 MB.

  bench/soak.py [--build build/bench] [--rounds 10] [--lines 20000] [--calls 5000]

Re-runs itself under a private session bus and X display when needed.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from spine import ROOT, Run, fresh_env, run_in_bench_session  # noqa: E402


def soak(build: Path, rounds: int, lines: int, calls: int, rest_ms: int):
    test_binary = build / "tests/e2e/ornix-chat-test"
    if not test_binary.exists():
        raise SystemExit(f"{test_binary} is not built")
    tmp = Path(tempfile.mkdtemp(prefix="ornix-soak-"))
    samples = []
    try:
        env = fresh_env(tmp)
        page = f"bench-soak.html?rounds={rounds}&lines={lines}&calls={calls}&rest={rest_ms}"
        env["ORNIX_TEST_CONFIG"] = json.dumps({"appId": "com.ornix.soak", "startPage": page})
        run = Run([str(test_binary)], env, r"page rendered at ")
        run.wait_rendered(120)
        seen = 0
        deadline = time.monotonic() + 60 + rounds * (60 + rest_ms / 1000)
        while len(samples) < rounds and time.monotonic() < deadline and run.proc.poll() is None:
            # Lines arrive on the reader thread; rounds are read as they come.
            fresh = run.lines[seen:]
            seen += len(fresh)
            for line in (line for line in fresh if "[test] round=" in line):
                detail = json.loads(line.split("[test] round=", 1)[1])
                samples.append((detail["round"], detail["seconds"], run.pss_bytes()))
                print(f"round {detail['round'] + 1:2d}: {detail['seconds']:5.1f} s, "
                      f"PSS {samples[-1][2] / 1e6:7.1f} MB", flush=True)
            time.sleep(0.05)
        run.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if len(samples) < 3:
        raise SystemExit(f"soak: only {len(samples)} rounds reported")
    pss = [s[2] for s in samples]
    # The engine collects garbage when it likes, so single samples swing by
    # tens of MB: the growth is the least-squares slope over the rounds.
    after_first = slope(pss[0:])
    after_second = slope(pss[1:])
    load = os.getloadavg()[0]
    print(f"soak: {len(samples)} rounds of {lines} distinct console lines and {calls} command calls; "
          f"PSS {pss[0] / 1e6:.1f} MB after the first, {pss[-1] / 1e6:.1f} MB after the last "
          f"({min(pss[1:]) / 1e6:.1f} to {max(pss[1:]) / 1e6:.1f} MB after the second)")
    print(f"  growth per round after the first   {after_first / 1e6:6.2f} MB (least-squares slope)")
    print(f"  growth per round after the second  {after_second / 1e6:6.2f} MB (least-squares slope; target <= 1.00)")
    print(f"  load average {load:.1f}")


def slope(values):
    """Least-squares growth per step of `values`."""
    n = len(values)
    mean_x, mean_y = (n - 1) / 2, sum(values) / n
    spread = sum((x - mean_x) ** 2 for x in range(n))
    return sum((x - mean_x) * (y - mean_y) for x, y in enumerate(values)) / spread


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build/bench"))
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--lines", type=int, default=20000)
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--rest", type=int, default=2000, help="milliseconds the page rests after each round")
    args = parser.parse_args()
    run_in_bench_session(__file__)
    soak(Path(args.build), args.rounds, args.lines, args.calls, args.rest)


if __name__ == "__main__":
    main()
