#!/usr/bin/env bash
# Fresh machine to test results: install packages, build, run every test; then the serial
# link under ThreadSanitizer, every test again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzz target for a short fixed time. Ends with a summary
# that names what failed and what did not run.
# As an ordinary user who may use sudo, everything runs as that user but the tests labelled
# root, which run through sudo (scripts/test-suite.sh).
# Extra arguments go to the plain and the sanitizer ctest runs: scripts/run-tests.sh -R firmware
set -euo pipefail
# Debian keeps servers and administration tools in /usr/sbin, not on an ordinary user's PATH.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
cd "$(dirname "$0")/.."
for tree in build build-tsan build-asan; do
  if [ -e "$tree" ] && [ ! -w "$tree" ]; then
    echo "run-tests: $tree/ belongs to another user (an earlier run as root?); remove it: sudo rm -rf $tree" >&2
    exit 1
  fi
done
scripts/install-deps.sh
. scripts/test-suite.sh
check_sudo_for_root_tests
trap end_test_runs EXIT

cmake -S . -B build -G Ninja -DVELMAR_BUILD_TESTS=ON
cmake --build build
status=0
run_suite "plain suite" build --output-on-failure --timeout 600 "$@" || status=1
scripts/run-serial-tsan.sh || status=1
scripts/run-asan.sh "$@" || status=1
if scripts/fuzz.sh 20; then
  note_test_result "fuzz targets, 20 s each: no finding"
else
  note_test_result "fuzz targets, 20 s each: FAILED, a finding or a target that did not build (see above)"
  status=1
fi
show_test_summary
if [ $status -eq 0 ]; then
  echo "run-tests: every run passed"
else
  echo "run-tests: FAILED (see the summary above)"
fi
exit $status
