#!/usr/bin/env bash
# Configures and builds through a preset of CMakePresets.json: $PRESET (release, the normal build, by
# default; asan, tsan, fuzz, main), into the preset's folder (build/, build-asan/, ...) or the one given
# as $BUILD_DIR. $TARGETS limits what is built (else the build preset's targets, else all); $BUILD_TYPE
# overrides the preset's build type, $JOBS the parallel jobs (one per CPU). Further arguments go to
# cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET=${PRESET:-release}
configure=(--preset "$PRESET")
build=(--preset "$PRESET")
if [ -n "${BUILD_DIR:-}" ]; then
  configure+=(-B "$BUILD_DIR")
  build=("$BUILD_DIR")
fi
[ -z "${BUILD_TYPE:-}" ] || configure+=(-DCMAKE_BUILD_TYPE="$BUILD_TYPE")
cmake "${configure[@]}" "$@" >/dev/null
if [ -n "${TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "${build[@]}" -j "${JOBS:-$(nproc)}" --target $TARGETS
else
  cmake --build "${build[@]}" -j "${JOBS:-$(nproc)}"
fi
