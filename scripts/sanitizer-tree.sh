# Sourced by run-asan.sh and fuzz.sh: the one sanitizer tree both use. clang builds the whole
# suite and the fuzz targets there with AddressSanitizer and UndefinedBehaviorSanitizer, so the
# libraries under test are compiled once for both.
sanitizer_tree=build-asan

# Line tables are all a sanitizer's stack traces need, and -O1 keeps them exact: both build
# much faster than the plain tree's -O2 with full debug information.
configure_sanitizer_tree() {
  local flags="-O1 -gline-tables-only -DNDEBUG"
  CC=clang CXX=clang++ cmake -S . -B "$sanitizer_tree" -G Ninja -DVELMAR_ASAN=ON -DVELMAR_FUZZ=ON \
    -DVELMAR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$flags" \
    -DCMAKE_CXX_FLAGS_RELEASE="$flags" >/dev/null
}
