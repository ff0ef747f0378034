#!/usr/bin/env python3
"""The main loop's longest stall per attack case, in the real window.

Runs the end-to-end attack table (tests/e2e/test_main_loop_budget.py) against
a debug build, whose stall probe logs every time the main loop was held for
20 ms or more, and prints each case's longest stall against the target of
100 ms, with the main thread's own processor time in it (on a busy machine
the rest is waiting for a processor). Cases at 0 stalled less than 20 ms.

  bench/main_loop.py [--build build/debug] [--runs 3]

The probe exists in debug builds only (the bench preset builds none). The
machine should be quiet: the load average is printed with the figures.
"""

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TARGET_MS = 100


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build" / "debug"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    build = Path(args.build).resolve()
    binary = build / "tests" / "e2e" / "ornix-chat-test"
    if not binary.exists():
        raise SystemExit(f"{binary} is missing: build the debug preset first")
    worst = {}
    for run in range(args.runs):
        with tempfile.NamedTemporaryFile("r", suffix=".tsv") as report:
            env = dict(os.environ, ORNIX_TEST_BINARY=str(binary), ORNIX_WEB_TEST_BINARY=str(binary),
                       ORNIX_BUILD_DIR=str(build), ORNIX_STALL_REPORT=report.name)
            done = subprocess.run([str(ROOT / "tests" / "e2e" / "run.sh"),
                                   str(ROOT / "tests" / "e2e" / "test_main_loop_budget.py")], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, check=False)
            if done.returncode != 0:
                raise SystemExit(f"run {run + 1}: the attack table failed (exit {done.returncode})")
            for line in report.read().splitlines():
                wall, cpu, case = line.split("\t", 2)
                worst.setdefault(case, []).append((int(wall), int(cpu)))
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"{'case':45s} {'longest stall per run, ms (main thread cpu ms)':48s} verdict")
    failed = False
    for case, figures in worst.items():
        ok = max(wall for wall, _ in figures) <= TARGET_MS
        failed |= not ok
        runs = ", ".join(f"{wall} ({cpu})" for wall, cpu in figures)
        print(f"{case:45s} {runs:48s} {'ok' if ok else 'over ' + str(TARGET_MS)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
