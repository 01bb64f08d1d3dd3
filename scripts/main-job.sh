#!/usr/bin/env bash
# The main job: installs what the library, the tool and the bindings need, builds the library, the
# tessaron tool, the Qt viewer and the Python module (no tests, no benchmarks), records 3 seconds from
# the default driver to an AVI file, plays it back exporting one still per frame, takes a snapshot as
# JPEG and BMP, says where the files are, and installs everything (cmake --install, with sudo when not
# root) so that tessaron, tessaron-viewer and `python3 -c "import tessaron"` work afterwards.
#   SKIP_INSTALL=1     leave the Debian packages alone
#   OUT_DIR=DIR        the output folder (out/)
#   BUILD_DIR=DIR      the build folder (build-main/)
#   PREFIX=DIR         where to install (/usr/local); NO_INSTALL=1 installs nothing
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${SKIP_INSTALL:-0}" = 1 ] || bash scripts/install-deps.sh build bindings
PREFIX=${PREFIX:-/usr/local}
# The preset "main" (no tests, no benchmarks, the Qt viewer), into its folder build-main/ or BUILD_DIR.
if [ -z "${BUILD_DIR:-}" ] || [ "$BUILD_DIR" = build-main ]; then
  BUILD_DIR=build-main
  BUILD_DIR= PRESET=main bash scripts/build.sh -DCMAKE_INSTALL_PREFIX="$PREFIX"
else
  BUILD_DIR="$BUILD_DIR" PRESET=main bash scripts/build.sh -DCMAKE_INSTALL_PREFIX="$PREFIX"
fi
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

if [ "${NO_INSTALL:-0}" != 1 ]; then
  echo "== installing into $PREFIX"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || [ -w "$PREFIX" ] || SUDO="sudo"
  $SUDO cmake --install "$BUILD_DIR" >/dev/null
  # The linker cache learns of the new libtessaron.so.1 (the viewer and the Python module load it).
  case "$PREFIX" in
    /usr | /usr/local) $SUDO ldconfig ;;
  esac
fi

stills=$(find "$out/stills" -type f | wc -l)
echo
echo "Recording:  $(realpath "$out/record.avi")"
echo "Stills:     $(realpath "$out/stills")/ ($stills files)"
echo "Snapshots:  $(realpath "$out/snapshot.jpg") and $(realpath "$out/snapshot.bmp")"
if [ "${NO_INSTALL:-0}" != 1 ]; then
  echo "Installed:  $PREFIX/bin/tessaron, $PREFIX/bin/tessaron-viewer (when Qt 6 is there), the library,"
  echo "            headers, man pages (man tessaron) and the Python module; see README.md, Installing"
else
  echo "Tool:       $(realpath "$tool")"
fi
