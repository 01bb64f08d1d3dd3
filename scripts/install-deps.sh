#!/usr/bin/env bash
# Installs the Debian packages the project needs, by part:
#   build      what building the library and the tessaron tool needs
#   bindings   what the Qt widget and viewer and the Python module add
#   test       what the tests, benchmarks, packages and sanitizer builds add
#   all        all three (the default: CI)
#   bash scripts/install-deps.sh [PART...]      e.g. install-deps.sh build bindings (scripts/main-job.sh)
set -euo pipefail
parts=("$@")
[ "${#parts[@]}" -gt 0 ] || parts=(all)
want_build=0 want_bindings=0 want_test=0
for part in "${parts[@]}"; do
  case "$part" in
    all) want_build=1 want_bindings=1 want_test=1 ;;
    build) want_build=1 ;;
    bindings) want_bindings=1 ;;
    test) want_test=1 ;;
    *)
      echo "usage: $0 [build|bindings|test|all]..." >&2
      exit 2
      ;;
  esac
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

# The library and the tessaron tool: compiler, CMake, and the libraries libtessaron links; man and
# bash completion, for the tool's man pages and completion.
build=(
  build-essential cmake ninja-build pkg-config
  libjpeg62-turbo-dev libturbojpeg0-dev libpng-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev
  libasound2-dev libv4l-dev
  libmicrohttpd-dev zlib1g-dev
  man-db bash-completion
)
# The Qt widget and tessaron-viewer (xvfb-run for the viewer without a display); the Python module for
# Debian's /usr/bin/python3.
bindings=(
  qt6-base-dev xvfb xauth
  pybind11-dev python3-pybind11 python3-dev python3-numpy
)
# What the tests, benchmarks and CI add: GoogleTest and Google Benchmark, the peers the tests check files
# with (ffmpeg, djpeg, PIL, OpenCV), clang for the fuzz targets, clang-format for the layout check, the
# VM for the V4L2 test, Xvfb, pytest and mypy for the bindings' tests, the tools that build and check the
# .deb packages, and abigail-tools for the ABI check (scripts/abi-check.sh).
test=(
  git
  libgtest-dev libgmock-dev libbenchmark-dev
  libjpeg-turbo-progs ffmpeg libasound2-plugins alsa-utils v4l-utils
  python3 python3-pil python3-numpy imagemagick
  clang libclang-rt-14-dev clang-format
  libopencv-dev python3-opencv
  qemu-system-x86 busybox-static linux-image-amd64 cpio kmod
  xvfb xauth python3-pytest python3-mypy
  dpkg-dev fakeroot file man-db bash-completion
  chromium ustreamer curl
  abigail-tools
)

packages=()
[ "$want_build" = 0 ] || packages+=("${build[@]}")
[ "$want_bindings" = 0 ] || packages+=("${bindings[@]}")
[ "$want_test" = 0 ] || packages+=("${test[@]}")
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
