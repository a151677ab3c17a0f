#!/usr/bin/env bash
# Builds the serial link tests with ThreadSanitizer in their own tree and runs the ones
# that exercise the connection manager. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DVELMAR_TSAN=ON -DVELMAR_BUILD_GUI=OFF -DVELMAR_BUILD_BENCH=OFF
cmake --build build-tsan -j2 --target uart_link_test
. scripts/test-suite.sh
trap end_test_runs EXIT
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
status=0
run_suite "serial link under ThreadSanitizer" build-tsan --output-on-failure -L serial-threads "$@" || status=1
[ -z "${velmar_summary_owner:-}" ] || show_test_summary
exit $status
