#!/usr/bin/env bash
# The main job: installs the dependencies, builds, records 3 seconds from the default driver to an AVI
# file, plays it back exporting one still per frame, takes a snapshot as JPEG and BMP, and says where the
# files are. SKIP_INSTALL=1 leaves the packages alone; OUT_DIR chooses the output folder (out/).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${SKIP_INSTALL:-0}" = 1 ] || bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
bash scripts/build.sh
tool="$BUILD_DIR/tools/tessaron"
out=${OUT_DIR:-out}
mkdir -p "$out"
rm -rf "$out/stills"
mkdir -p "$out/stills"

echo "== recording 3 s from the default driver to $out/record.avi"
"$tool" record -y --seconds 3 "$out/record.avi"
echo "== file"
"$tool" info "$out/record.avi"
echo "== playing back, one still per frame, into $out/stills/"
"$tool" play "$out/record.avi" --export "$out/stills" --format jpg
echo "== snapshot"
"$tool" snapshot -y "$out/snapshot.jpg"
"$tool" snapshot -y "$out/snapshot.bmp"

stills=$(find "$out/stills" -type f | wc -l)
echo
echo "Recording:  $(realpath "$out/record.avi")"
echo "Stills:     $(realpath "$out/stills")/ ($stills files)"
echo "Snapshots:  $(realpath "$out/snapshot.jpg") and $(realpath "$out/snapshot.bmp")"
