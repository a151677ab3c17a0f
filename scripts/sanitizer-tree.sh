# Sourced by run-asan.sh and fuzz.sh: the one sanitizer tree both use. clang builds the whole
# suite and the fuzz targets there with AddressSanitizer and UndefinedBehaviorSanitizer, so the
# libraries under test are compiled once for both.
sanitizer_tree=build-asan

configure_sanitizer_tree() {
  CC=clang CXX=clang++ cmake -S . -B "$sanitizer_tree" -G Ninja -DVELMAR_ASAN=ON -DVELMAR_FUZZ=ON \
    -DVELMAR_BUILD_BENCH=OFF >/dev/null
}
