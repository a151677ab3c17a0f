#!/usr/bin/env bash
# The demo's root-owned files (scripts/demo-sudo.sh): the sudo rule hands the emulation's
# variables to the copied tools only, the copy is root's; all of it goes when the demo ends
# by itself, by Ctrl-C, by TERM and by a closed terminal; a demo killed outright leaves it, and
# the next demo removes it. demo_sudo_child.sh plays the demo.
# Usage: demo_sudo_test.sh <repository>
set -euo pipefail
repo=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root: writes a sudo rule and a root-owned folder in /run"
  exit 0
fi
work=$(mktemp -d)
children=()
trap 'for p in "${children[@]}"; do kill -9 "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A program folder as the build makes it, with tools that say what sudo gave them.
mkdir -p "$work/build/program/qmake"
for tool in morvast morvastHid other; do
  printf '#!/bin/sh\necho "$LSAN_OPTIONS umask $(umask)"\n' >"$work/build/program/$tool"
  chmod 0775 "$work/build/program/$tool"
done
echo '{}' >"$work/build/program/qmake/ControlDevList.json"
# The user's build, which the user could change at any time.
chown -R nobody:nogroup "$work/build"

files_of() { echo "/etc/sudoers.d/velmar-demo-$1 /run/velmar-demo-$1"; }
left_of() { # id: those of the demo's files that exist
  local path
  for path in $(files_of "$1"); do [ ! -e "$path" ] || echo "$path"; done
}

# start_demo [end]: starts the child with the signals a terminal's job has; its id and sleeper.
start_demo() {
  : >"$work/out"
  # A permissive umask: the copy must still be root's alone.
  (cd "$work" && umask 0000 && exec env --default-signal=INT,HUP,TERM "$repo/tests/scripts/demo_sudo_child.sh" "$repo" "$@" \
    >"$work/out" 2>&1) &
  demo_pid=$!
  children+=("$demo_pid")
  for _ in $(seq 300); do
    grep -q '^ready ' "$work/out" && break
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
  done
  read -r _ demo_id sleeper < <(grep '^ready ' "$work/out") || { cat "$work/out"; fail "the demo did not start"; exit 1; }
}

# end_demo SIGNAL: sends it and waits for the demo to end.
end_demo() {
  kill -s "$1" "$demo_pid"
  for _ in $(seq 200); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$demo_pid" 2>/dev/null; then fail "the demo did not end on $1"; kill -9 "$demo_pid"; fi
  wait "$demo_pid" 2>/dev/null || true
}

echo "== what the running demo holds"
start_demo
[ -d "/run/velmar-demo-$demo_id" ] || fail "no /run/velmar-demo-$demo_id"
[ -f "/etc/sudoers.d/velmar-demo-$demo_id" ] || fail "no drop-in"
copy=/run/velmar-demo-$demo_id/program
[ "$(stat -c '%U %a' "$copy/morvast")" = "root 755" ] || fail "the copied tool is not root's alone: $(stat -c '%U %a' "$copy/morvast")"
[ "$(stat -c '%U' "$copy")" = root ] || fail "the copy's folder is not root's"
for tool in morvast morvastHid; do
  [ "$(sudo -n "$copy/$tool")" = "from-the-demo umask 0000" ] || fail "$tool did not get the demo's environment: $(sudo -n "$copy/$tool")"
done
[ "$(sudo -n "$copy/other")" = " umask 0022" ] || fail "another command got the demo's environment: $(sudo -n "$copy/other")"
[ "$(LSAN_OPTIONS=x sudo -n "$work/build/program/morvast")" = " umask 0022" ] || fail "the user's own tool got the demo's environment"
end_demo TERM

for signal in TERM INT HUP; do
  echo "== ended by $signal"
  start_demo
  [ -n "$(left_of "$demo_id")" ] || fail "nothing in place before $signal"
  end_demo "$signal"
  left=$(left_of "$demo_id")
  [ -z "$left" ] || fail "left behind after $signal: $left"
  ! kill -0 "$sleeper" 2>/dev/null || fail "its child still runs after $signal"
done

echo "== ended by itself"
start_demo end
wait "$demo_pid" || true
left=$(left_of "$demo_id")
[ -z "$left" ] || fail "left behind at the end: $left"

echo "== killed outright, then the next demo"
start_demo
killed=$demo_id
end_demo KILL
kill "$sleeper" 2>/dev/null || true
[ -n "$(left_of "$killed")" ] || fail "a killed demo removed its files (this test cannot see the next run's cleanup)"
start_demo
left=$(left_of "$killed")
[ -z "$left" ] || fail "the next demo left a killed one's files: $left"
grep -q "left by an earlier demo that was killed" "$work/out" || fail "the next demo did not say what it removed"
[ -n "$(left_of "$demo_id")" ] || fail "the next demo removed its own files"
end_demo TERM

[ $failures -eq 0 ] && echo "demo_sudo: every check passed"
exit $((failures > 0))
