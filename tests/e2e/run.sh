#!/usr/bin/env bash
# Runs one end-to-end test file on a private session bus and X display.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export NO_AT_BRIDGE=1
export GTK_A11Y=none
export GDK_BACKEND=x11
runtime=$(mktemp -d)
export XDG_RUNTIME_DIR="$runtime"
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1400x1000x24" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --rootdir "$here" "$@"
