#!/bin/bash
# Long run of the recorders and the script host against the test pattern at 1920x1080 (not part of CI).
#
#   scripts/soak.sh [--minutes N] [--dir DIR] [--tool PATH] [--codes PROG]
#
# Runs at once: an MJPG and an H264 frame recorder for the whole run; the uncompressed (DIB) frame
# recorder and the movie recorder as back-to-back 15 s recordings (at ~186 MB/s a whole-run file would
# fill the disk), each file checked (tessaron info, ffprobe -count_frames, the frame codes) and deleted;
# and a script host re-running Init/Start/Capture.../SaveJPEG/Stop/Close over and over. Every minute it
# samples each live process's RSS and open descriptors and the load average into DIR/samples.txt; each
# recording's figures go to DIR/runs.txt. PROG, when given, reads packed top-down bgr24 frames of
# 1920x1080 on its standard input and prints one line about the test pattern's frame codes.
set -u
minutes=30 dir="" tool="" codes=""
while (($#)); do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --codes) codes=$2; shift 2 ;;
    *) echo "usage: $0 [--minutes N] [--dir DIR] [--tool PATH] [--codes PROG]" >&2; exit 2 ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${tool:-$root/build/tools/tessaron}
[ -x "$tool" ] || { echo "soak: no tool at $tool (build tessaron_cli first)" >&2; exit 1; }
[ -n "$dir" ] || dir=$(mktemp -d "${TMPDIR:-/tmp}/tessaron-soak-XXXXXX")
mkdir -p "$dir" && cd "$dir" || exit 1
seconds=$((minutes * 60))
end=$((SECONDS + seconds))
size=1920x1080

frames_of() {  # file -> "info=N ffprobe=N [codes]"
  local info probe line=""
  info=$("$tool" info "$1" 2>/dev/null | awk '/^frames:/{print $2}')
  probe=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$1" 2>/dev/null)
  [ -n "$codes" ] && line=" $(ffmpeg -nostdin -v error -i "$1" -map 0:v:0 -f rawvideo -pix_fmt bgr24 - \
    2>/dev/null | "$codes" 1920 1080)"
  echo "info=${info:-?} ffprobe=${probe:-?}$line"
}

# One recording after another until the end; the live recorder's pid is in NAME.pid.
loop() {  # name, record options...
  local name=$1 n=0 rc
  shift
  while ((SECONDS + 15 < end)); do
    if (($(df -Pm . | awk 'NR==2{print $4}') < 8192)); then  # leave the disk to others
      echo "$name skipped: under 8 GB free" >> runs.txt; sleep 15; continue
    fi
    n=$((n + 1))
    "$tool" record -y --size $size --seconds 15 "$@" "$name.avi" > "$name.out" 2> "$name.err" &
    echo $! > "$name.pid"
    wait $!; rc=$?
    echo "$name $n exit=$rc $(grep -h streamed "$name.out" | tr -d ,) $(frames_of "$name.avi")" \
      "part=$(find . -maxdepth 1 -name '.*.part' | wc -l)" >> runs.txt
    rm -f "$name.avi"
  done
  rm -f "$name.pid"
}

script_host() {
  {
    echo "Mode = 0"; echo "Init"; echo "h = GetColorImageHandle"; echo "Start"
    yes "p = Capture h" | head -n 3000
    echo "SaveJPEG h, 90, \"$dir/script.jpg\""; echo "Stop"; echo "Close"
  } > soak.script
  local n=0 rc
  while ((SECONDS < end)); do
    n=$((n + 1))
    "$tool" script soak.script > script.out 2> script.err &
    echo $! > script.pid
    wait $!; rc=$?
    ((rc == 0)) || echo "script $n exit=$rc $(tail -1 script.err)" >> runs.txt
    echo $n > script.runs
  done
  rm -f script.pid
}

"$tool" record -y --size $size --seconds $seconds --fourcc MJPG mjpg.avi > mjpg.out 2> mjpg.err &
echo $! > mjpg.pid
"$tool" record -y --size $size --seconds $seconds --fourcc H264 h264.avi > h264.out 2> h264.err &
echo $! > h264.pid
loop raw --fourcc DIB & loops="$!"
loop movie --movie & loops="$loops $!"
script_host & loops="$loops $!"

start=$SECONDS
echo "min load1 proc:rss_kB/fds..." > samples.txt
while ((SECONDS < end + 60)); do
  line="$(((SECONDS - start) / 60)) $(cut -d' ' -f1 /proc/loadavg)"
  live=0
  for name in mjpg h264 raw movie script; do
    pid=$(cat $name.pid 2>/dev/null) || continue
    [ -r /proc/$pid/status ] || continue
    live=1
    line="$line $name:$(awk '/^VmRSS/{print $2}' /proc/$pid/status)/$(ls /proc/$pid/fd 2>/dev/null | wc -l)"
  done
  echo "$line mjpg.avi=$(du -m mjpg.avi 2>/dev/null | cut -f1)M scripts=$(cat script.runs 2>/dev/null)" \
    >> samples.txt
  ((live)) || break
  sleep 60
done
wait $loops
for name in mjpg h264; do
  wait "$(cat $name.pid)"; rc=$?
  echo "$name exit=$rc $(grep -h streamed "$name.out" | tr -d ,) $(frames_of "$name.avi")" >> runs.txt
  rm -f "$name.avi"
done
echo "results in $dir (runs.txt, samples.txt)"
