#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need (Debian packages).
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential cmake ninja-build pkg-config git \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libjpeg62-turbo-dev libturbojpeg0-dev libjpeg-turbo-progs \
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg \
  libasound2-dev libasound2-plugins alsa-utils \
  libv4l-dev v4l-utils \
  python3 python3-pil python3-numpy imagemagick \
  clang libclang-rt-14-dev \
  libopencv-dev \
  qemu-system-x86 busybox-static linux-image-amd64 cpio kmod
