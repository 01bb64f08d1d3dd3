#!/usr/bin/env bash
# tessaron serve beside Debian's ustreamer on vivid (1280x720 YUYV) inside the test VM: frames a second
# delivered to 1, 10 and 50 clients, CPU per client and capture-to-client latency, as whole-process
# figures. The VM runs on TCG (no KVM): the figures are slow in absolute terms, the ratios compare the
# two servers on the same emulated machine.
#
#   bash bench/serve/vm_stream_bench.sh [BUILD_DIR] [EXTRA bench_serve_stream ARGS...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
shift || true
www=tools/serve/www
exec bash tests/vm/run_vm.sh --timeout 600 --pass-line "STREAM-BENCH DONE" \
  --with "$build/tools/tessaron" --with /usr/bin/ustreamer \
  --with "$www/index.html" --with "$www/app.js" --with "$www/style.css" \
  --env TESSARON_WWW=/test \
  "$build/tools/serve/bench_serve_stream" --tessaron /test/tessaron --ustreamer /test/ustreamer --device /dev/video0 \
  --size 1280x720 --fps 30 --seconds 5 "$@"
