#!/usr/bin/env bash
# Takes screenshots of the Velmar window under Xvfb, in English and in Chinese.
# Usage: scripts/screenshots.sh [build dir] [output dir]   (output defaults to <build>/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
out=${2:-$build/screenshots}
program=$build/program/Velmar
grab=$build/tools/screengrab/velmar-screengrab
for f in "$program" "$grab"; do
  [ -x "$f" ] || { echo "screenshots: $f missing; build the Velmar and velmar-screengrab targets" >&2; exit 1; }
done
mkdir -p "$out"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp &
xvfb_pid=$!
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display QT_QPA_PLATFORM=xcb
probe=$(mktemp --suffix=.png)
for _ in $(seq 50); do
  "$grab" "$probe" 0 0 1 1 2>/dev/null && break
  sleep 0.1
done
rm -f "$probe"

shoot() { # locale, file
  # Run from a scratch folder: the program appends its log file to the working directory.
  local work
  work=$(mktemp -d)
  (cd "$work" && LANG=$1 LC_ALL= exec "$program") >/dev/null 2>&1 &
  app_pid=$!
  sleep 3
  # Without a window manager the backdrop sits at the screen's origin.
  "$grab" "$out/$2" 0 0 800 490
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=
  rm -rf "$work"
  echo "screenshots: $out/$2"
}

shoot en_US.UTF-8 velmar-en.png
shoot zh_CN.UTF-8 velmar-zh_CN.png
