#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (clang) in build-asan,
# the fuzz targets included, and runs the whole test suite there. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/sanitizer-tree.sh
configure_sanitizer_tree
cmake --build "$sanitizer_tree" -j2

# The environment every test and every child it starts needs:
# - verify_asan_link_order=0: programs run under the USB emulation get its preload library
#   before the sanitizer runtime;
# - leaks are reported, except those of the toolkit and the system libraries below it,
#   which keep their caches until the process ends (scripts/lsan.supp);
# - halt_on_error and the exit codes make any report a failed test.
export ASAN_OPTIONS="verify_asan_link_order=0:halt_on_error=1:exitcode=86:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"

# Tests that run a child through sudo lose these variables unless sudo keeps them.
dropin=/etc/sudoers.d/velmar-asan
if [ "$(id -u)" -eq 0 ] && [ -d /etc/sudoers.d ]; then
  echo 'Defaults env_keep += "ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS"' >"$dropin"
  chmod 0440 "$dropin"
  trap 'rm -f "$dropin"' EXIT
fi

cd "$sanitizer_tree"
ctest --output-on-failure --timeout 900 "$@"
