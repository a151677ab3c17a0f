#!/usr/bin/env bash
# Fresh machine to test results: install packages, build, run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVELMAR_BUILD_TESTS=ON
cmake --build build
cd build
ctest --output-on-failure --timeout 600 "$@"
