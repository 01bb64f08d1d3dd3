#!/usr/bin/env bash
# Installs the dependencies, checks the code's layout, builds, and runs every test: the normal build
# and its ABI against abi/, then the same suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# the capture tests under ThreadSanitizer and the fuzz corpus replay. JOBS=N: builds and tests on N jobs
# (one per CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${SKIP_INSTALL:-0}" = 1 ] || bash scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}

echo "== format"
# The layout of .clang-format over every tracked C and C++ file (scripts/format.sh fix applies it).
bash scripts/format.sh check

# Each stage builds through its preset of CMakePresets.json into the preset's folder.
export BUILD_DIR=
echo "== build and test"
PRESET=release bash scripts/build.sh
ctest --preset release -j "$jobs"

echo "== ABI against abi/"
bash scripts/abi-check.sh build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
# Sanitizer builds at -O1: quicker to build, and still fast enough to run the whole suite.
PRESET=asan bash scripts/build.sh
ctest --preset asan -j "$jobs"

if [ -d tests/capture ]; then
  echo "== ThreadSanitizer (capture)"
  PRESET=tsan bash scripts/build.sh
  ctest --preset tsan -j "$jobs"
fi

if [ -d fuzz ]; then
  echo "== fuzz corpus replay"
  fuzzers=$(cd fuzz && ls fuzz_*.cpp 2>/dev/null | sed 's/\.cpp$//' | tr '\n' ' ')
  PRESET=fuzz TARGETS="$fuzzers" bash scripts/build.sh
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    "$f" -runs=0 "fuzz/corpus/${name#fuzz_}"
  done
fi
echo "== all tests passed"
