#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts ORNIX Chat.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/src/app/ornix-chat "$@"
