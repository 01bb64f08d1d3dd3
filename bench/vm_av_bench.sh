#!/usr/bin/env bash
# A movie with sound at 1080p30 MJPG and 48 kHz stereo PCM, recorded for SECONDS (60) from vivid and
# ALSA's loopback inside the test VM (2 vCPUs; TCG, or KVM with KVM=1 where it boots), by `tessaron
# record --movie` and then by ffmpeg (`-f v4l2 ... -f alsa ... -c:v mjpeg -c:a pcm_s16le`) on the same
# devices. aplay plays a click train (a click every 4807 samples) into the loopback while each records.
# Reported per recorder: the video frames lost (positions of the file without a picture, against
# SECONDS x 30), the sound periods lost or repeated (clicks not 4807 samples after the one before), and
# CPU seconds per second of recording (user + system of the whole process, from busybox's time -v).
#
#   bash bench/vm_av_bench.sh [BUILD_DIR] [SECONDS]
#
# Under TCG every figure is slow in absolute terms (an emulated processor): the two recorders are
# compared on the same emulated machine.
#
# Needs qemu, a kernel with vivid and snd-aloop (as tests/vm/run_vm.sh), ffmpeg/ffprobe and aplay on
# the host (they are put into the VM with their libraries), /usr/bin/python3 with numpy.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(readlink -f "${1:-build}")
seconds=${2:-60}
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaron-avbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
for x in ffmpeg ffprobe aplay; do command -v "$x" >/dev/null || { echo "no $x on the host" >&2; exit 77; }; done

# vivid's webcam input gives 1080p at 5 frames a second: its HDMI input at 1080p30 DV timings instead.
cc -O2 -o "$work/vivid_dv_1080p30" bench/vivid_dv_1080p30.c

# The click train, long enough for both recordings with their starts.
/usr/bin/python3 - "$work/clicks.wav" $((seconds + 15)) <<'PY'
import sys, wave
import numpy as np
rate, spacing = 48000, 4807
n = rate * int(sys.argv[2])
x = np.zeros((n, 2), dtype=np.int16)
for k in range(3):
    x[k::spacing, 0] = 24000
    x[k::spacing, 1] = -24000
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate); w.writeframes(x.tobytes())
PY

cat >"$work/bench.sh" <<SCRIPT
#!/bin/sh
S=$seconds
cd /tmp
mkdir -p /tmp/export
run() {  # NAME COMMAND...: the command timed while the click train plays
  name=\$1; shift
  /test/aplay -q -D hw:Loopback,0 /test/clicks.wav & player=\$!
  sleep 1
  /bin/busybox time -v "\$@" >/tmp/export/\$name.out 2>/tmp/export/\$name.err
  echo "\$?" >/tmp/export/\$name.rc
  kill \$player; wait \$player 2>/dev/null
  /test/ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 /tmp/\$name.avi \
    >/tmp/export/\$name.packets 2>&1
  /test/ffprobe -v error -show_streams -of json /tmp/\$name.avi >/tmp/export/\$name.json 2>&1
  /test/ffmpeg -v error -i /tmp/\$name.avi -map 0:a:0 -c:a pcm_s16le -f s16le -y /tmp/export/\$name.pcm 2>&1
  rm -f /tmp/\$name.avi
}
# The camera at 1920x1080 YUYV 30 fps, as both recorders then find it.
/test/vivid_dv_1080p30 /dev/video0 | tee /tmp/export/camera.txt
run tessaron /test/tessaron record --movie --seconds \$S --size 1920x1080 --rate 30 --fourcc MJPG \
  --audio-device hw:Loopback,1 --audio-format 48000:16:2 -y /tmp/tessaron.avi
run ffmpeg /test/ffmpeg -nostdin -v error -stats -thread_queue_size 64 -f v4l2 -input_format yuyv422 \
  -video_size 1920x1080 -framerate 30 -i /dev/video0 -thread_queue_size 1024 -f alsa -sample_rate 48000 \
  -channels 2 -i hw:Loopback,1 -t \$S -c:v mjpeg -q:v 3 -c:a pcm_s16le -y /tmp/ffmpeg.avi
echo "AV-BENCH DONE"
SCRIPT
chmod +x "$work/bench.sh"

cat >"$work/report.py" <<'PY'
#!/usr/bin/python3
import json, os, re, sys
import numpy as np
folder, seconds = sys.argv[1], float(os.environ["AV_SECONDS"])
spacing = 4807
for name in ("tessaron", "ffmpeg"):
    def read(ext):
        p = os.path.join(folder, f"{name}.{ext}")
        return open(p, errors="replace").read() if os.path.exists(p) else ""
    err = read("err")
    cpu = sum(float(m) for m in re.findall(r"(?:User|System) time \(seconds\): ([0-9.]+)", err))
    wall = re.search(r"Elapsed \(wall clock\) time.*?\): (?:(\d+)h )?(?:(\d+)m )?([0-9.]+)s", err)
    wall_s = (int(wall.group(1) or 0) * 3600 + int(wall.group(2) or 0) * 60 + float(wall.group(3))) if wall else 0
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    # ffprobe lists the chunks with a picture (a dropped frame's empty chunk is no packet).
    sizes = [int(x) for x in read("packets").split() if x.strip().isdigit()]
    pictures = sum(1 for s in sizes if s > 0)
    lost = max(0, int(round(seconds * 30)) - pictures)
    pcm = np.fromfile(os.path.join(folder, f"{name}.pcm"), dtype=np.int16) if os.path.exists(
        os.path.join(folder, f"{name}.pcm")) else np.zeros(0, np.int16)
    left = pcm[0::2].astype(int)
    at = np.flatnonzero((left[1:] > 12000) & (left[:-1] <= 12000)) + 1
    gaps = np.diff(at)
    wrong = int(np.count_nonzero(gaps != spacing))
    print(f"{name}: status {read('rc').strip()}, {pictures} pictures, "
          f"{lost} frames lost of {int(seconds * 30)}; sound {left.size} samples ({left.size / 48000:.2f} s), "
          f"{at.size} clicks, {wrong} gaps not {spacing}; CPU {cpu:.2f} s over {wall_s:.2f} s wall, "
          f"{cpu / seconds:.3f} CPU s per recorded s, peak RSS {int(rss.group(1)) // 1024 if rss else 0} MiB")
    if wrong:
        bad = gaps[gaps != spacing][:8]
        print(f"  first wrong gaps: {list(map(int, bad))}")
    tail = err.strip().splitlines()
    for line in [l for l in tail if "Command being timed" not in l and ":" not in l][-3:]:
        print("  " + line)
    print("  stdout: " + read("out").strip().replace("\n", " | ")[:400])
print("camera: " + open(os.path.join(folder, "camera.txt")).read().strip() if os.path.exists(
    os.path.join(folder, "camera.txt")) else "camera: ?")
PY
chmod +x "$work/report.py"
kvm=()
[ "${KVM:-0}" = 1 ] && kvm=(--kvm)
AV_SECONDS=$seconds bash tests/vm/run_vm.sh "${kvm[@]}" --memory 3072 --timeout $((seconds * 4 + 240)) \
  --pass-line "AV-BENCH DONE" --check "$work/report.py" \
  --with "$build/tools/tessaron" --with "$(command -v ffmpeg)" --with "$(command -v ffprobe)" \
  --with "$(command -v aplay)" --with "$work/vivid_dv_1080p30" --with "$work/clicks.wav" "$work/bench.sh"
