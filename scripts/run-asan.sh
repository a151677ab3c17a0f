#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (clang) in build-asan,
# the fuzz targets included, and runs the whole test suite there, the tests labelled root
# through sudo for an ordinary user (scripts/test-suite.sh), or with VELMAR_SANITIZER_SUITE=quick
# the others only. Any report fails the run.
set -euo pipefail
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
cd "$(dirname "$0")/.."
. scripts/sanitizer-tree.sh
. scripts/test-suite.sh
trap end_test_runs EXIT
name="suite under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_sanitizer_tree
if ! cmake --build "$sanitizer_tree" -j2; then
  note_test_result "$name: NOT RUN, the sanitizer tree did not build (see above)"
  [ -z "${velmar_summary_owner:-}" ] || show_test_summary
  exit 1
fi

# The environment every test and every child it starts needs:
# - verify_asan_link_order=0: programs run under the USB emulation get its preload library
#   before the sanitizer runtime;
# - leaks are reported, except those of the toolkit and the system libraries below it,
#   which keep their caches until the process ends (scripts/lsan.supp);
# - halt_on_error and the exit codes make any report a failed test.
# The tests that run the flashing tool through sudo keep these for it in their own sudo rule.
export ASAN_OPTIONS="verify_asan_link_order=0:halt_on_error=1:exitcode=86:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"

# CI's time allows only a quicker run: without the tests labelled root (the plain suite runs
# them), two tests at a time. VELMAR_SANITIZER_SUITE=quick asks for it.
quick=()
if [ "${VELMAR_SANITIZER_SUITE:-whole}" = quick ]; then
  quick=(-LE '^root$' --parallel 2)
  note_test_result "$name: quick, without the tests labelled root, two at a time"
else
  check_sudo_for_root_tests
fi
status=0
run_suite "$name" "$sanitizer_tree" \
  --output-on-failure --timeout 900 "${quick[@]}" "$@" || status=1
[ -z "${velmar_summary_owner:-}" ] || show_test_summary
exit $status
