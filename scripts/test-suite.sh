# Sourced by the scripts that run tests: runs a build tree's tests with ctest, the tests
# labelled "root" (tests/CMakeLists.txt) with root rights. As root, one ctest run. As an
# ordinary user, the others run as the user, then the root ones through sudo in the same tree,
# which is given back to the user afterwards; without sudo they run as the user, and ctest
# reports them as not run.
# Each run adds what failed and what did not run to the summary file $VELMAR_TEST_SUMMARY
# (made here unless a calling script exported one); show_test_summary prints it.

if [ -z "${VELMAR_TEST_SUMMARY:-}" ]; then
  VELMAR_TEST_SUMMARY=$(mktemp "${TMPDIR:-/tmp}/velmar-test-summary.XXXXXX")
  velmar_summary_owner=yes
fi
export VELMAR_TEST_SUMMARY

# check_sudo_for_root_tests: asks for sudo once, up front, and keeps the answer fresh while the
# calling script runs (sudo forgets it after 15 minutes by default). Sets VELMAR_TEST_SUDO to
# yes or no for this script and those it starts.
check_sudo_for_root_tests() {
  if [ "$(id -u)" -eq 0 ] || [ -n "${VELMAR_TEST_SUDO:-}" ]; then
    return 0
  fi
  VELMAR_TEST_SUDO=no
  if ! command -v sudo >/dev/null; then
    :
  elif sudo -n true 2>/dev/null; then
    VELMAR_TEST_SUDO=yes
  elif [ -t 0 ]; then
    echo "tests: the tests labelled root run through sudo, which may ask for your password now"
    sudo -v && VELMAR_TEST_SUDO=yes
  fi
  export VELMAR_TEST_SUDO
  if [ "$VELMAR_TEST_SUDO" = yes ]; then
    local script=$$
    (while sleep 60; do kill -0 "$script" 2>/dev/null && sudo -n -v 2>/dev/null || exit 0; done) &
    velmar_sudo_keeper=$!
  else
    echo "tests: $(id -un) cannot use sudo here: the tests labelled root will be reported as not run"
  fi
}

# end_test_runs: what the calling script's EXIT trap runs.
end_test_runs() {
  [ -z "${velmar_sudo_keeper:-}" ] || kill "$velmar_sudo_keeper" 2>/dev/null || true
  [ -z "${velmar_summary_owner:-}" ] || rm -f "$VELMAR_TEST_SUMMARY"
}

# note_test_result LINE...: a line of its own in the summary.
note_test_result() {
  printf '%s\n' "$@" >>"$VELMAR_TEST_SUMMARY"
}

# run_ctest NAME COMMAND...: one ctest run (COMMAND is ctest, perhaps behind sudo) in the
# current folder; its result and ctest's own lists of failed and not-run tests go to the summary.
run_ctest() {
  local name=$1 status=0 out
  shift
  out=$(mktemp "${TMPDIR:-/tmp}/velmar-ctest.XXXXXX")
  "$@" 2>&1 | tee "$out" || status=1
  note_test_result "$name: $(grep -E '^[0-9]+% tests passed' "$out" || echo 'no result')"
  # ctest's own lists end its output: "The following tests did not run:", then lines such as
  # "	 42 - tst_askpass (Skipped)"; the same for "FAILED".
  awk '/^The following tests did not run:/ { what = "did not run: "; next }
       /^The following tests FAILED:/ { what = "FAILED: "; next }
       /^[^[:space:]]/ { what = "" }
       what != "" && /^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+[0-9]+ - /, ""); print "    " what $0 }' \
    "$out" >>"$VELMAR_TEST_SUMMARY"
  rm -f "$out"
  return $status
}

# run_suite NAME TREE [ctest arguments...]: 0 when every test that ran passed.
run_suite() {
  local name=$1 tree=$2 status=0
  shift 2
  if [ "$(id -u)" -eq 0 ]; then
    (cd "$tree" && run_ctest "$name" ctest --no-tests=ignore "$@") || status=1
    return $status
  fi
  (cd "$tree" && run_ctest "$name" ctest --no-tests=ignore -LE '^root$' "$@") || status=1
  if (cd "$tree" && ctest -N -L '^root$' "$@" | grep -q '^Total Tests: 0$'); then
    return $status
  fi
  if [ "${VELMAR_TEST_SUDO:-no}" = yes ]; then
    echo "tests: $name, the tests labelled root, through sudo"
    # The sanitizers' settings must reach the tests: sudo passes on only what it is told to.
    (cd "$tree" && run_ctest "$name, labelled root" \
      sudo --preserve-env=ASAN_OPTIONS,UBSAN_OPTIONS,LSAN_OPTIONS,TSAN_OPTIONS ctest --no-tests=ignore -L '^root$' "$@") \
      || status=1
    # What the root tests wrote into the tree goes back to its owner.
    sudo chown -R "$(id -u):$(id -g)" "$tree"
  else
    (cd "$tree" && run_ctest "$name, labelled root" ctest --no-tests=ignore -L '^root$' "$@") || status=1
  fi
  return $status
}

show_test_summary() {
  echo "== summary"
  cat "$VELMAR_TEST_SUMMARY"
}
