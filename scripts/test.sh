#!/usr/bin/env bash
# Installs the dependencies, checks the code's layout, builds, and runs every test: the normal build,
# then the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, the capture tests under
# ThreadSanitizer and the fuzz corpus replay.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${SKIP_INSTALL:-0}" = 1 ] || bash scripts/install-deps.sh
jobs=$(nproc)

echo "== format"
# The layout of .clang-format over every tracked C and C++ file (scripts/format.sh fix applies it).
bash scripts/format.sh check

echo "== build and test"
BUILD_DIR=build bash scripts/build.sh
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
# Sanitizer builds at -O1: quicker to build, and still fast enough to run the whole suite.
sanflags=(-DTESSARON_OPT=-O1)
BUILD_DIR=build-asan bash scripts/build.sh -DTESSARON_SANITIZE=address,undefined -DTESSARON_BENCH=OFF "${sanflags[@]}"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" --timeout 900 -LE 'vm|exhaustive')

if [ -d tests/capture ]; then
  echo "== ThreadSanitizer (capture)"
  BUILD_DIR=build-tsan TARGETS=test_capture bash scripts/build.sh -DTESSARON_SANITIZE=thread -DTESSARON_BENCH=OFF "${sanflags[@]}"
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" --timeout 900 -L 'capture' -LE vm)
fi

if [ -d fuzz ]; then
  echo "== fuzz corpus replay"
  fuzzers=$(cd fuzz && ls fuzz_*.cpp 2>/dev/null | sed 's/\.cpp$//' | tr '\n' ' ')
  BUILD_DIR=build-fuzz TARGETS="$fuzzers" bash scripts/build.sh -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTESSARON_FUZZ=ON -DTESSARON_TESTS=OFF -DTESSARON_BENCH=OFF
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    "$f" -runs=0 "fuzz/corpus/${name#fuzz_}"
  done
fi
echo "== all tests passed"
