#!/usr/bin/env bash
# The web developer's loop: the development backend, the web client's Vite
# server and the development shell (the app window whose pages come from that
# server, so an edit in web/src reloads it), started together and stopped
# together: Ctrl+C stops all three, and so does closing the window.
#
#   scripts/dev.sh               build the dev preset, register it with the desktop, start everything
#   scripts/dev.sh follow URL    a browser's part of a sign-in or connector that the window
#                                offered as URL, for sessions where no browser opens
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=build/dev
shell_program=$build/src/app/ornix-chat
backend_port=8787
vite_port=5173
backend_state=${XDG_STATE_HOME:-$HOME/.local/state}/ornix-dev-backend/state.json

say() { printf '[dev] %s\n' "$*"; }
fail() {
  printf '[dev] %s\n' "$*" >&2
  exit 1
}
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
on_bus() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method "org.freedesktop.DBus.$1" "${@:2}" 2>/dev/null
}
app_id() { sed -n 's/^ORNIX_APP_ID:STRING=//p' "$build/CMakeCache.txt"; }

if [ "${1:-}" = follow ]; then
  [ $# -eq 2 ] || fail "usage: scripts/dev.sh follow URL"
  [ -x "$shell_program" ] || fail "no development shell in $build yet: run scripts/dev.sh first"
  link=$(node scripts/dev-follow.mjs "$2") || exit 1
  case "$link" in
    "$(app_id)://"*) ;;
    *) fail "the backend ended on a link for another app: ${link%%\?*}" ;;
  esac
  say "handing ${link%%\?*} to the development shell"
  # Through the desktop, as a browser would; the shell itself forwards it to
  # the running window when the desktop does not know the entry.
  gio open "$link" 2>/dev/null || exec "$shell_program" "$link"
  exit 0
fi
[ $# -eq 0 ] || fail "usage: scripts/dev.sh [follow URL]"

# ---- What the loop needs -----------------------------------------------------
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  fail "no display: run scripts/dev.sh in a desktop session (for a check without one: xvfb-run -a dbus-run-session scripts/dev.sh)"
fi
scripts/deps.sh
say "building the development shell ($build)"
cmake --preset dev >/dev/null
cmake --build --preset dev
app=$(app_id)

for port in "$backend_port" "$vite_port"; do
  if port_in_use "$port"; then
    fail "port $port is in use (is scripts/dev.sh already running? a backend on 8787, Vite on 5173): stop that first"
  fi
done
if on_bus NameHasOwner "$app" | grep true >/dev/null; then
  fail "the development shell ($app) already runs on this desktop: close its window first"
fi

# Sign-ins come back as $app:// links, which the desktop hands to the entry
# that names this build's executable.
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
case "$data_home" in
  */share) prefix=${data_home%/share} ;;
  *) prefix=$HOME/.local ;;
esac
cmake --install "$build" --prefix "$prefix" >/dev/null
if command -v update-desktop-database >/dev/null; then
  update-desktop-database "$prefix/share/applications" 2>/dev/null || true
fi
if gio mime "x-scheme-handler/$app" 2>/dev/null | grep -F "$app.desktop" >/dev/null; then
  say "sign-in links ($app://) open this window: $prefix/share/applications/$app.desktop"
else
  say "the desktop does not route $app:// links to $prefix/share/applications/$app.desktop;"
  say "  finish sign-ins with: scripts/dev.sh follow '<the address the window offers>'"
fi

# The desktop services the app uses, and what is missing.
# (grep reads to the end: an early exit would fail the pipe under pipefail.)
if on_bus NameHasOwner org.freedesktop.Notifications | grep true >/dev/null ||
  on_bus ListActivatableNames | grep "'org.freedesktop.Notifications'" >/dev/null; then
  say "notifications: a notification server is on the session bus"
else
  say "notifications: no notification server on the session bus; answer notifications will not show (start one, for example dunst)"
fi
if command -v pactl >/dev/null && pactl info >/dev/null 2>&1; then
  say "sound: a sound server answers; the recording meter can follow the system audio"
else
  say "sound: no sound server answers (PulseAudio or PipeWire); the recording screen will say so"
fi
browser=$(gio mime x-scheme-handler/https 2>/dev/null | sed -n 's/^Default application for .*: //p')
if [ -n "$browser" ]; then
  say "browser: $browser"
else
  say "browser: none set up; sign-ins need: scripts/dev.sh follow '<the address the window offers>'"
fi
if [ "$(id -u)" -eq 0 ]; then
  say "running as root: Chromium refuses to start for root, so a sign-in may seem to open nothing;"
  say "  the window offers the address to copy: scripts/dev.sh follow '<address>'"
fi

# ---- The three processes -------------------------------------------------------
pids=()
names=()
cleanup() {
  trap - EXIT INT TERM
  for i in "${!pids[@]}"; do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" 2>/dev/null || true
  done
  ((${#pids[@]})) && say "stopped: ${names[*]}"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Each process ends with this script, however it ends (even killed outright):
# the kernel sends it TERM when its parent, this script, is gone. Its prefixer
# ignores Ctrl+C, which reaches the whole terminal, so that the process's last
# lines still show.
start() {
  local name=$1
  shift
  setpriv --pdeathsig TERM -- "$@" > >(
    trap '' INT
    exec sed -u "s/^/$name | /"
  ) 2>&1 &
  pids+=("$!")
  names+=("$name")
}
wait_port() {
  local name=$1 port=$2
  for _ in $(seq 1 600); do
    port_in_use "$port" && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || fail "the $name stopped while starting (see its lines above)"
    sleep 0.1
  done
  fail "the $name did not listen on port $port within a minute"
}

start backend node tests/dev-backend/server.mjs --port "$backend_port" --web-root "$build/web-dist" \
  --state-file "$backend_state"
wait_port "development backend" "$backend_port"
say "backend: http://127.0.0.1:$backend_port (state kept in $backend_state)"

start vite env ORNIX_VITE_PORT="$vite_port" ORNIX_DEV_BACKEND="http://127.0.0.1:$backend_port" \
  node web/node_modules/vite/bin/vite.js web --clearScreen false
wait_port "Vite server" "$vite_port"

start shell "$shell_program"
say "the window opens; edit web/src and it reloads. Stop with Ctrl+C, or close the window."

ended=""
wait -n -p ended "${pids[@]}" || true
for i in "${!pids[@]}"; do
  if [ "${pids[$i]}" = "$ended" ]; then
    case "${names[$i]}" in
      shell) say "the window was closed" ;;
      *) say "the ${names[$i]} stopped; stopping the rest" ;;
    esac
  fi
done
