#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in their own build tree and
# runs each for a bounded time over its committed corpus (copied, so the
# corpus in the repository only changes by hand).
#   tests/fuzz/run.sh [seconds per target, default 20]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-20}
build="$root/build/fuzz"
# clang 14 cannot use the standard library's std::expected; clang 16 can once
# it reports C++20 concepts, which it implements.
export CC=${CC:-clang-16} CXX=${CXX:-clang++-16}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
flags="$flags -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORNIX_FUZZ=ON \
  -DORNIX_BUILD_TESTS=OFF -DORNIX_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS=$flags" >/dev/null
targets=(fuzz_records fuzz_verify_manifest fuzz_unpack fuzz_url)
cmake --build "$build" --target "${targets[@]}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  cp "$here/corpus/$t"/* "$work/$t"/
  echo "=== $t: ${seconds}s"
  if ! (cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$build/tests/fuzz/$t" -max_total_time="$seconds" \
        -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work/$t" 2>"$work/$t.log"); then
    tail -50 "$work/$t.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$work/$t.log" | tail -2
  fi
done
if [ $status -eq 0 ]; then echo "fuzz: ${#targets[@]} passed, 0 failed"; fi
exit $status
