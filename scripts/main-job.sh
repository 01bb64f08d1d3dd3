#!/usr/bin/env bash
# The main job: installs what the library and the tool need, builds the tessaron tool (nothing else),
# records 3 seconds from the default driver to an AVI file, plays it back exporting one still per frame,
# takes a snapshot as JPEG and BMP, and says where the files are. SKIP_INSTALL=1 leaves the packages
# alone; OUT_DIR chooses the output folder (out/); BUILD_DIR the build folder (build-main/).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${SKIP_INSTALL:-0}" = 1 ] || bash scripts/install-deps.sh build
BUILD_DIR=${BUILD_DIR:-build-main}
export BUILD_DIR
TARGETS=tessaron_cli bash scripts/build.sh -DTESSARON_TESTS=OFF -DTESSARON_BENCH=OFF -DTESSARON_QT=OFF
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
echo "Tool:       $(realpath "$tool")"
echo "Recording:  $(realpath "$out/record.avi")"
echo "Stills:     $(realpath "$out/stills")/ ($stills files)"
echo "Snapshots:  $(realpath "$out/snapshot.jpg") and $(realpath "$out/snapshot.bmp")"
