#!/usr/bin/env bash
# Fresh machine to test results: install packages, build, run every test; then the serial
# link under ThreadSanitizer, every test again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzz target for a short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVELMAR_BUILD_TESTS=ON
cmake --build build
(cd build && ctest --output-on-failure --timeout 600 "$@")
scripts/run-serial-tsan.sh
scripts/run-asan.sh
scripts/fuzz.sh 20
