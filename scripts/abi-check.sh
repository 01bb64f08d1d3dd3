#!/usr/bin/env bash
# The ABI of libtessaron.so and libtessaron_qt.so against the baseline kept in abi/ (abidw's XML of the
# public headers' types): abidiff prints every change, and the check fails only on changes that break
# programs built against the baseline (abidiff's bit 8); additions are reported and pass.
#   abi-check.sh [BUILD_DIR]            compare a build (build/ by default) with abi/
#   abi-check.sh --update [BUILD_DIR]   rewrite abi/ from that build (after an intended ABI change)
# The build needs debug information (the presets' RelWithDebInfo has it).
set -euo pipefail
cd "$(dirname "$0")/.."
update=0
if [ "${1:-}" = --update ]; then
  update=1
  shift
fi
build=${1:-build}
command -v abidw >/dev/null || {
  echo "abi-check.sh needs abigail-tools (scripts/install-deps.sh test)" >&2
  exit 2
}

# library, its place in the build, its public headers
libs=("libtessaron src include/tessaron" "libtessaron_qt qt qt/include/tessaron_qt")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p abi
status=0
for entry in "${libs[@]}"; do
  read -r name dir headers <<<"$entry"
  lib="$build/$dir/$name.so"
  if [ ! -e "$lib" ]; then
    # The Qt library is there only when Qt 6 is.
    [ "$name" = libtessaron_qt ] && [ ! -e "abi/$name.abi" ] && continue
    echo "abi-check: no $name.so in $build" >&2
    status=1
    continue
  fi
  lib=$(readlink -f "$lib")
  # Stable across checkouts and machines: no paths, no source locations.
  abidw --headers-dir "$headers" --drop-private-types --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
    --out-file "$tmp/$name.abi" "$lib"
  if [ "$update" = 1 ]; then
    cp "$tmp/$name.abi" "abi/$name.abi"
    echo "abi-check: abi/$name.abi rewritten from $lib"
    continue
  fi
  [ -e "abi/$name.abi" ] || {
    echo "abi-check: no baseline abi/$name.abi (scripts/abi-check.sh --update makes it)" >&2
    status=1
    continue
  }
  set +e
  abidiff "abi/$name.abi" "$tmp/$name.abi" >"$tmp/$name.diff" 2>&1
  rc=$?
  set -e
  if [ $((rc & 3)) -ne 0 ]; then
    echo "abi-check: abidiff could not compare $name (status $rc):"
    cat "$tmp/$name.diff"
    status=1
  elif [ $((rc & 8)) -ne 0 ]; then
    echo "abi-check: $name: INCOMPATIBLE with the baseline abi/$name.abi:"
    cat "$tmp/$name.diff"
    echo "(an intended break: raise the soname and run scripts/abi-check.sh --update)"
    status=1
  elif [ $((rc & 4)) -ne 0 ]; then
    echo "abi-check: $name: compatible changes against abi/$name.abi:"
    cat "$tmp/$name.diff"
  else
    echo "abi-check: $name: same ABI as abi/$name.abi"
  fi
done
exit "$status"
