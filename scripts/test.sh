#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the debug build
# (warnings as errors) and the AddressSanitizer/UndefinedBehaviorSanitizer build.
# Set ORNIX_TEST_PRESETS="debug" to run only one of them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh
jobs=$(nproc)
status=0
for preset in ${ORNIX_TEST_PRESETS:-debug sanitize}; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
