#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12: the Debian
# packages below (only when one is missing) and the npm packages of the
# repository's lock files. Safe to run again.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang clang-format clang-tidy
  clang-16 libclang-rt-16-dev
  libgtk-4-dev libwebkitgtk-6.0-dev libglib2.0-dev libglib2.0-bin libx11-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev zlib1g-dev libbrotli-dev libpulse-dev libxcb1-dev
  nlohmann-json3-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the icons and the Debian package, and their checks
  librsvg2-bin lintian appstream
  # running and testing the real window and services
  xvfb xauth dbus dbus-x11 at-spi2-core fonts-dejavu-core
  pulseaudio pulseaudio-utils sox
  # the desktops of the test matrix: GNOME's compositor headless on Wayland,
  # and PipeWire with its session manager and PulseAudio server (the tests
  # start them on runtime directories of their own; none starts by itself
  # beside PulseAudio)
  mutter pipewire pipewire-pulse wireplumber gir1.2-gdkpixbuf-2.0
  # what a screen reader sees of the window
  gir1.2-atspi-2.0
  python3 python3-pytest python3-dbus python3-gi gir1.2-glib-2.0
  poppler-utils desktop-file-utils openssl x11-utils xdotool
  # benchmarks
  libarchive-tools nginx
  # the web client's accessibility pass and its long-conversation benchmark
  chromium
)
# The machines come with Node.js and npm; Debian's packages only where they do not.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
for dir in "$root" "$root/web"; do
  [ -f "$dir/package-lock.json" ] || continue
  # npm writes node_modules/.package-lock.json after each install: when it is
  # newer than the lock file, the packages are those the lock file names.
  if [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
    continue
  fi
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
done
