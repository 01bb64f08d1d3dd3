#!/usr/bin/env bash
# The README's set-up on a really fresh machine: makes a minimal Debian 12 root with debootstrap
# (--variant=minbase, from this machine's own Debian apt sources), clones the current commit into it and
# runs the README's two commands exactly as its "Set-up: two commands" block writes them, first as root,
# then in a second fresh root as a user with sudo; prints each command's time and result. Needs root,
# network access to the Debian mirror and several minutes; not part of .ci/run.
#   FRESH_CACHE=DIR   the base root and the downloaded packages, kept between runs
#                     (/var/cache/tessaron-fresh)
#   FRESH_WORK=DIR    the roots and the logs of this run (/var/tmp/tessaron-fresh)
#   FRESH_AS="root user"   which runs, in this order
#   FRESH_CPUS=N      CPUs the commands may use (6; nproc inside the root says so)
#   FRESH_CPUSET=LIST which CPUs (taskset's list, 0 to FRESH_CPUS-1 by default), so that two runs
#                     with their own FRESH_CACHE and FRESH_WORK can share a machine
#   KEEP=1            keep the roots afterwards (they are removed otherwise; the logs stay)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
[ "$(id -u)" -eq 0 ] || {
  echo "fresh-check.sh needs root (debootstrap, chroot, mounts)" >&2
  exit 2
}
command -v debootstrap >/dev/null || {
  echo "fresh-check.sh needs debootstrap: apt-get install debootstrap" >&2
  exit 2
}
cache=${FRESH_CACHE:-/var/cache/tessaron-fresh}
work=${FRESH_WORK:-/var/tmp/tessaron-fresh}
cpus=${FRESH_CPUS:-6}
cpuset=${FRESH_CPUSET:-0-$((cpus - 1))}
runs=${FRESH_AS-root user}
suite=bookworm
mkdir -p "$cache/archives/partial" "$work/logs"
# One run at a time per cache (the roots' apt share its download folder and lock).
exec 9>"$cache/.lock"
flock -n 9 || {
  echo "another fresh-check.sh is using $cache (FRESH_CACHE=DIR for a second one)" >&2
  exit 1
}
work=$(realpath "$work")

# The README's two commands, as written in its set-up block (comments dropped).
mapfile -t commands < <(awk '/^## / {s = /^## Set-up: two commands/} s && /^```/ {b = !b; next}
  s && b && /^bash scripts\// {sub(/[ \t]*#.*/, ""); print}' README.md)
[ "${#commands[@]}" -eq 2 ] || {
  echo "README.md: expected two commands in the set-up block, found ${#commands[@]}" >&2
  exit 1
}

# This machine's Debian sources: the mirror debootstrap fetches from, and the root's own sources.
sources=/etc/apt/sources.list.d/debian.sources
mirror=$(awk '/^URIs:/ && $2 ~ /\/debian\/?$/ {print $2; exit}' "$sources" 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "'$suite'" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

base="$cache/$suite-minbase"
if [ ! -e "$base/.complete" ]; then
  echo "== debootstrap --variant=minbase $suite from $mirror into $base"
  rm -rf --one-file-system "$base"
  debootstrap --variant=minbase --cache-dir="$cache/archives" "$suite" "$base" "$mirror" >"$work/logs/debootstrap.log" 2>&1 || {
    tail -20 "$work/logs/debootstrap.log"
    exit 1
  }
  touch "$base/.complete"
fi

# The commit under test, as a bundle the roots clone from (the README's clone, from here).
git bundle create "$work/tessaron.bundle" HEAD >/dev/null 2>&1
commit=$(git rev-parse --short HEAD)

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -lR "${mounted[i]}" 2>/dev/null || true
  done
  mounted=()
}
trap unmount_all EXIT

# A fresh root: a copy of the base, this machine's Debian sources, the kernel interfaces, the shared
# package download cache (only the .deb files, so nothing is installed beforehand).
make_root() {
  local root=$1
  [ ! -e "$root" ] || remove_root "$root"
  cp -a "$base" "$root"
  rm -f "$root/.complete"
  if [ -f "$sources" ]; then
    rm -f "$root/etc/apt/sources.list"
    awk -v RS= -v ORS='\n\n' '/URIs: [^ \n]*\/debian(-security)?\/?(\n|$)/' "$sources" >"$root/etc/apt/sources.list.d/debian.sources"
  fi
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  echo fresh >"$root/etc/hostname"
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
  mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounted+=("$root/dev")
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount -t tmpfs -o mode=755 tmpfs "$root/run" && mounted+=("$root/run")
  mount --bind "$cache/archives" "$root/var/cache/apt/archives" && mounted+=("$root/var/cache/apt/archives")
}

remove_root() {
  local root=$1
  unmount_all
  if findmnt -rn -o TARGET | grep -q "^$root/"; then
    echo "still mounted under $root, not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}

# Runs one shell line inside the root as root, with a clean environment.
in_root() {
  local root=$1
  shift
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    taskset -c "$cpuset" chroot "$root" /bin/bash -c "$*"
}

# Runs one shell line inside the root as the user, with what a login gives it and nothing else.
as_user() {
  local root=$1
  shift
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    taskset -c "$cpuset" chroot "$root" /usr/sbin/runuser -u tester -- \
    env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/home/tester USER=tester LOGNAME=tester LANG=C.UTF-8 \
    /bin/bash -c "cd && $*"
}

# bash scripts/main-job.sh -> main-job
log_name() {
  local words
  read -ra words <<<"$1"
  basename "${words[1]:-${words[0]}}" .sh
}

results=()
failed=0
timed() { # name log command...
  local name=$1 log=$2 start rc
  shift 2
  start=$(date +%s)
  set +e
  "$@" >"$log" 2>&1
  rc=$?
  set -e
  local line
  line=$(printf '%-5s %-26s exit %d  %4d s  (%s)' "$run" "$name" "$rc" "$(($(date +%s) - start))" "$log")
  echo "$line"
  results+=("$line")
  [ "$rc" -eq 0 ] || {
    failed=1
    tail -30 "$log" | sed 's/^/    /'
  }
  return "$rc"
}

for run in $runs; do
  root="$work/root-$run"
  echo "== $run: a fresh $suite root in $root (commit $commit)"
  make_root "$root"
  cp "$work/tessaron.bundle" "$root/tmp/tessaron.bundle"
  chmod 644 "$root/tmp/tessaron.bundle"
  case "$run" in
    root)
      # The README's "getting the source", as root.
      timed "get the source" "$work/logs/$run-source.log" in_root "$root" \
        "apt-get update -q && apt-get install -y -q git && cd && git clone -q /tmp/tessaron.bundle tessaron" || continue
      for c in "${commands[@]}"; do
        timed "$c" "$work/logs/$run-$(log_name "$c").log" in_root "$root" "cd ~/tessaron && $c" || true
      done
      ;;
    user)
      # A user with sudo (installed, the user in group sudo; no password asked, as nobody is there to type it).
      timed "make the sudo user" "$work/logs/$run-user.log" in_root "$root" \
        "apt-get update -q && apt-get install -y -q sudo && useradd -m -s /bin/bash -G sudo tester &&
         echo 'tester ALL=(ALL:ALL) NOPASSWD: ALL' >/etc/sudoers.d/tester && chmod 440 /etc/sudoers.d/tester" || continue
      timed "get the source" "$work/logs/$run-source.log" as_user "$root" \
        "sudo apt-get install -y -q git && git clone -q /tmp/tessaron.bundle tessaron" || continue
      for c in "${commands[@]}"; do
        timed "$c" "$work/logs/$run-$(log_name "$c").log" as_user "$root" "cd ~/tessaron && $c" || true
      done
      ;;
    *)
      echo "unknown run: $run (root or user)" >&2
      exit 2
      ;;
  esac
  pkgs=$(chroot "$root" dpkg-query -W -f '.\n' | wc -l)
  size=$(du -sxh "$root" | cut -f1)
  echo "      $run root: $pkgs packages, $size"
  results+=("      $run root: $pkgs packages, $size")
  if [ "${KEEP:-0}" = 1 ]; then unmount_all; else remove_root "$root"; fi
done

echo
echo "== fresh-check of $commit ($(date -u '+%F %H:%M UTC'), CPUs $cpuset)"
printf '%s\n' "${results[@]}"
[ "$failed" = 0 ] && echo "== all passed" || echo "== FAILED"
exit "$failed"
