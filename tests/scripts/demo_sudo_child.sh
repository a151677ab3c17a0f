#!/usr/bin/env bash
# Plays the part of a demo run for demo_sudo_test.sh, in a folder with a build/program of its
# own: removes dead demos' files, arms the demo's cleanup, puts its root-owned files in place,
# says "ready <id>" and waits; with "end", ends at once instead.
set -euo pipefail
SUDO=()
. "$1/scripts/demo-sudo.sh"
remove_dead_demos_files
arm_demo_cleanup
install_demo_rules "$(id -un)" 1
echo "LSAN_OPTIONS=from-the-demo" | set_demo_environment
sleep 300 &
demo_children+=("$!")
echo "ready $demo_id $!"
[ "${2:-}" != end ] || exit 0
wait
