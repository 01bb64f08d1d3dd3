#!/usr/bin/env bash
# Boots a small Linux VM (qemu, TCG) with Linux's virtual video driver vivid loaded and runs one program
# inside it. The initramfs holds busybox, vivid and the modules it needs (resolved with modinfo, in
# load order), the program and every shared library it needs (from ldd, with the loader).
#
#   run_vm.sh [--timeout SECONDS] [--workdir DIR] [--pass-line TEXT] [--env NAME=VALUE]...
#             [--with EXECUTABLE]... PROGRAM [ARGS...]
#
# --with puts another executable (and its libraries) beside the program, as /test/NAME.
# --check CHECKER gives the VM an export disk: what the program leaves in /tmp/export comes back to the
# host, and after a passing run `CHECKER DIR` checks it there (its failure fails the run).
# --kvm runs the VM under KVM when /dev/kvm can be used (else TCG); --memory MIB its memory (1024).
#
# Exit status: 0 when the program's output holds the pass line (default "V4L2-VM RESULT: PASS");
# 77 when the VM cannot run here (no qemu, no readable kernel image, no vivid module, no busybox),
# with the reason on standard output; 1 otherwise. The VM's console output goes to standard output
# and to WORKDIR/console.log.
set -uo pipefail

SKIP=77
timeout_s=170
workdir=""
pass_line="V4L2-VM RESULT: PASS"
envs=""
extras=()
checker=""
accel=tcg
memory=1024
while [ $# -gt 0 ]; do
  case "$1" in
    --timeout) timeout_s=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --pass-line) pass_line=$2; shift 2 ;;
    --env) envs="$envs '$(printf %s "$2" | sed "s/'/'\\\\''/g")'"; shift 2 ;;
    --with) extras+=("$(readlink -f "$2")"); shift 2 ;;
    --check) checker=$(readlink -f "$2"); shift 2 ;;
    --kvm) [ -r /dev/kvm ] && [ -w /dev/kvm ] && accel=kvm; shift ;;
    --memory) memory=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "run_vm.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: run_vm.sh [--timeout S] [--workdir DIR] PROGRAM [ARGS...]" >&2; exit 2; }
program=$(readlink -f "$1"); shift
[ -x "$program" ] || { echo "run_vm.sh: $program is not an executable" >&2; exit 1; }

skip() { echo "SKIPPED: $*"; exit $SKIP; }
# An executable without a program interpreter (ldd exits 1 for it, hence no pipeline here).
is_static() {
  local out
  [ -x "$1" ] || return 1
  out=$(ldd "$1" 2>&1) && return 1
  case "$out" in *"not a dynamic executable"*) return 0 ;; esac
  return 1
}

qemu=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 not found (apt-get install qemu-system-x86)"
busybox=""
for b in /bin/busybox /usr/bin/busybox; do
  is_static "$b" && { busybox=$b; break; }
done
[ -n "$busybox" ] || skip "no statically linked busybox (apt-get install busybox-static)"
command -v cpio >/dev/null || skip "cpio not found"
command -v modinfo >/dev/null || skip "modinfo not found (apt-get install kmod)"

# A kernel image we can read whose module tree holds vivid; the newest first.
kver=""
for k in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -rV); do
  v=${k#/boot/vmlinuz-}
  [ -r "$k" ] || continue
  if find "/lib/modules/$v/kernel/drivers/media" -name 'vivid.ko*' 2>/dev/null | grep -q .; then kver=$v; break; fi
done
[ -n "$kver" ] || skip "no readable /boot/vmlinuz-* with a vivid module in /lib/modules (apt-get install linux-image-amd64)"
kernel=/boot/vmlinuz-$kver

if [ -z "$workdir" ]; then
  workdir=$(mktemp -d "${TMPDIR:-/tmp}/tessaron-vm.XXXXXX")
  trap 'rm -rf "$workdir"' EXIT
fi
mkdir -p "$workdir"
root=$workdir/root
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,test,lib/modules,etc}

# busybox and its applets
cp "$busybox" "$root/bin/busybox"
for a in sh env mount umount insmod rmmod poweroff mkdir cat echo ls sleep dmesg grep tar sync cp; do ln -sf busybox "$root/bin/$a"; done

# vivid and its dependencies, in load order (depth first over modinfo's "depends").
declare -A seen=()
order=()
add_module() {
  local name=$1 path deps d
  [ -n "${seen[$name]:-}" ] && return 0
  seen[$name]=1
  path=$(modinfo -k "$kver" -n "$name" 2>/dev/null) || { echo "run_vm.sh: module $name not found" >&2; return 1; }
  case "$path" in builtin*|"") return 0 ;; esac
  deps=$(modinfo -k "$kver" -F depends "$name" 2>/dev/null | tr ',' ' ')
  for d in $deps; do add_module "$d" || return 1; done
  order+=("$path")
}
add_module vivid || skip "the dependencies of vivid could not be resolved for kernel $kver"
if [ -n "$checker" ]; then
  add_module virtio_pci && add_module virtio_blk || { echo "run_vm.sh: no virtio disk driver: nothing exported" >&2; checker=""; }
fi
# ALSA's loopback card beside it, for the sound tests (they skip without it), with ALSA's configuration.
add_module snd-aloop || echo "run_vm.sh: no snd-aloop for kernel $kver: the sound tests skip" >&2
if [ -r /usr/share/alsa/alsa.conf ]; then
  mkdir -p "$root/usr/share/alsa"
  for d in alsa.conf alsa.conf.d cards pcm; do
    [ -e "/usr/share/alsa/$d" ] && cp -rL "/usr/share/alsa/$d" "$root/usr/share/alsa/"
  done
fi
: >"$root/modules.list"
for path in "${order[@]}"; do
  base=$(basename "$path")
  case "$base" in
    *.ko.xz) xz -dc "$path" >"$root/lib/modules/${base%.xz}" || skip "cannot decompress $path"; base=${base%.xz} ;;
    *.ko.zst) zstd -qdc "$path" >"$root/lib/modules/${base%.zst}" || skip "cannot decompress $path"; base=${base%.zst} ;;
    *.ko.gz) gzip -dc "$path" >"$root/lib/modules/${base%.gz}" || skip "cannot decompress $path"; base=${base%.gz} ;;
    *) cp "$path" "$root/lib/modules/$base" ;;
  esac
  echo "$base" >>"$root/modules.list"
done

# The program, the executables beside it, and their shared libraries (with the loader), at the same
# paths as on the host.
cp "$program" "$root/test/program"
for x in "$program" "${extras[@]}"; do
  [ "$x" = "$program" ] || cp "$x" "$root/test/$(basename "$x")"
  is_static "$x" && continue
  ldd "$x" | awk '/=> \//{print $3} /^[[:space:]]*\//{print $1}' | sort -u | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
done
args=""
for a in "$@"; do args="$args '$(printf %s "$a" | sed "s/'/'\\\\''/g")'"; done

cat >"$root/init" <<INIT
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# Libraries of a build under /tmp sit at their host paths there: the tmpfs would hide them.
if [ -n "\$(ls -A /tmp)" ]; then mkdir /.tmp-image && cp -a /tmp/. /.tmp-image/; fi
mount -t tmpfs tmpfs /tmp
[ ! -d /.tmp-image ] || cp -a /.tmp-image/. /tmp/
for m in \$(cat /modules.list); do
  insmod /lib/modules/\$m || echo "VM: insmod \$m failed"
done
echo "VM: modules loaded"
cd /tmp
[ "$checker" = "" ] || mkdir -p /tmp/export
env HOME=/tmp TMPDIR=/tmp $envs /test/program $args
echo "VM: program exited with \$?"
if [ -d /tmp/export ]; then
  for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/vda ] && break; sleep 0.2; done
  tar -cf /dev/vda -C /tmp/export . && sync && echo "VM: exported \$(ls /tmp/export | grep -c .) files"
fi
poweroff -f
INIT
chmod +x "$root/init"

initrd=$workdir/initrd.cpio
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet >"$initrd") || { echo "run_vm.sh: cpio failed" >&2; exit 1; }

log=$workdir/console.log
disk=()
if [ -n "$checker" ]; then
  rm -f "$workdir/export.img"
  truncate -s 256M "$workdir/export.img"
  disk=(-drive "file=$workdir/export.img,format=raw,if=virtio")
fi
cpu=max
[ "$accel" = kvm ] && cpu=host
echo "VM: kernel $kver, initramfs $(du -h "$initrd" | cut -f1), timeout ${timeout_s}s, $accel"
timeout --foreground -k 5 "$timeout_s" "$qemu" -accel "$accel" -cpu "$cpu" -smp 2 -m "$memory" -nographic \
  -no-reboot -monitor none -serial stdio -net none -kernel "$kernel" -initrd "$initrd" "${disk[@]}" \
  -append "console=ttyS0 quiet panic=-1 loglevel=3" </dev/null 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if [ "$status" = 124 ]; then echo "VM: timed out after ${timeout_s}s"; exit 1; fi
if grep -q "^${pass_line}" "$log" || grep -q "${pass_line}" "$log"; then
  [ -n "$checker" ] || exit 0
  rm -rf "$workdir/export"
  mkdir -p "$workdir/export"
  tar -xf "$workdir/export.img" -C "$workdir/export" 2>/dev/null || { echo "VM: the export disk holds no files"; exit 1; }
  rm -f "$workdir/export.img"
  "$checker" "$workdir/export" && exit 0
  echo "VM: $checker failed on what the VM exported"
  exit 1
fi
echo "VM: no \"$pass_line\" line in the VM's output (qemu status $status)"
exit 1
