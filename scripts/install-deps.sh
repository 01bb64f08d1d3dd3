#!/usr/bin/env bash
# Installs the Debian packages the project needs.
#   bash scripts/install-deps.sh          everything: the library and tool, then the tests and benchmarks
#   bash scripts/install-deps.sh build    only what building the library and the tessaron tool needs
#   bash scripts/install-deps.sh test     only what the tests, benchmarks, packages and sanitizer builds add
set -euo pipefail
part=${1:-all}
case "$part" in
  all | build | test) ;;
  *)
    echo "usage: $0 [all|build|test]" >&2
    exit 2
    ;;
esac
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

# The library and the tessaron tool: compiler, CMake, and the libraries libtessaron links.
build=(
  build-essential cmake ninja-build pkg-config
  libjpeg62-turbo-dev libturbojpeg0-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev
  libasound2-dev libv4l-dev
)
# What the tests, benchmarks and CI add: GoogleTest and Google Benchmark, the peers the tests check files
# with (ffmpeg, djpeg, PIL, OpenCV), clang for the fuzz targets, the VM for the V4L2 test, the Qt and
# Python bindings' build and test packages, and the tools that build and check the .deb packages.
test=(
  git
  libgtest-dev libgmock-dev libbenchmark-dev
  libjpeg-turbo-progs ffmpeg libasound2-plugins alsa-utils v4l-utils
  python3 python3-pil python3-numpy imagemagick
  clang libclang-rt-14-dev
  libopencv-dev python3-opencv
  qemu-system-x86 busybox-static linux-image-amd64 cpio kmod
  qt6-base-dev xvfb xauth
  pybind11-dev python3-pybind11 python3-pytest python3-dev
  dpkg-dev fakeroot file man-db bash-completion
)

packages=()
[ "$part" = test ] || packages+=("${build[@]}")
[ "$part" = build ] || packages+=("${test[@]}")
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
