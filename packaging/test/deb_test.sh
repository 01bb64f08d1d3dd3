#!/usr/bin/env bash
# Builds the .deb packages from a build folder, installs them with dpkg into an empty root (its own
# package database, nothing of this machine's), checks what landed, builds a consumer against them with
# pkg-config and with find_package(tessaron 1.0), runs it and the tool, then removes the packages and
# checks that nothing is left.
#   deb_test.sh BUILD_DIR SOURCE_DIR WORK_DIR [python]   (python: the build has the Python module)
set -euo pipefail
build=$1 source=$2 work=$3 python=${4:-}
rm -rf "$work"
mkdir -p "$work/debs"
root="$work/root"

(cd "$build" && cpack -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  exit 1
}
mapfile -t debs < <(ls "$work"/debs/*.deb)
expected=3
[ -z "$python" ] || expected=4
[ "${#debs[@]}" -eq "$expected" ] || {
  echo "expected $expected packages, got: ${debs[*]}"
  exit 1
}
for d in "${debs[@]}"; do
  echo "== $(dpkg-deb -f "$d" Package) $(dpkg-deb -f "$d" Version): $(dpkg-deb -f "$d" Depends)"
done
# (grep reads the whole of a pipe's output here: an early exit of grep -q would end the writer with
# SIGPIPE, and pipefail would count that as a failed check.)
# The dev files and the tool need the runtime library of the same version.
for pkg in libtessaron-dev tessaron; do
  dpkg-deb -f "$work"/debs/${pkg}_*.deb Depends | grep 'libtessaron1 (= ' >/dev/null || {
    echo "$pkg does not depend on libtessaron1"
    exit 1
  }
done

# An empty root with its own dpkg database. Dependencies on the system's libraries are this machine's,
# not the root's, hence --force-depends. Maintainer scripts run outside the root (which has no shell)
# with DPKG_ROOT set, and leave this machine's linker cache alone then.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root() {
  local as=()
  [ "$(id -u)" -eq 0 ] || as=(fakeroot)
  # dpkg looks for ldconfig and start-stop-daemon on PATH, which a user's PATH often lacks.
  PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin" "${as[@]}" dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless \
    --log="$work/dpkg.log" "$@"
}
dpkg_root --install "${debs[@]}" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
for pkg in libtessaron1 libtessaron-dev tessaron; do
  dpkg_root --status "$pkg" | grep '^Status: install ok installed' >/dev/null || {
    echo "$pkg is not installed"
    exit 1
  }
done

lib=$(dirname "$(find "$root/usr" -name 'libtessaron.so.1' | head -1)")
for f in "$lib/libtessaron.so.1" "$lib/libtessaron.so" "$root/usr/include/tessaron/tessaron_ctrl.h" \
  "$root/usr/include/tessaron/version.h" "$lib/pkgconfig/tessaron.pc" "$lib/cmake/tessaron/tessaronConfig.cmake" \
  "$lib/cmake/tessaron/tessaronConfigVersion.cmake" "$root/usr/bin/tessaron" \
  "$root/usr/share/man/man1/tessaron.1.gz" "$root/usr/share/man/man1/tessaron-record.1.gz" \
  "$root/usr/share/bash-completion/completions/tessaron"; do
  [ -e "$f" ] || {
    echo "missing after install: ${f#"$root"}"
    exit 1
  }
done
# The soname is the major version.
objdump -p "$lib/libtessaron.so.1" | grep 'SONAME *libtessaron.so.1$' >/dev/null || {
  echo "soname is not libtessaron.so.1"
  exit 1
}

export LD_LIBRARY_PATH="$lib"
"$root/usr/bin/tessaron" --version | grep '^tessaron 1\.' >/dev/null || {
  echo "tessaron --version: $("$root/usr/bin/tessaron" --version)"
  exit 1
}
zcat "$root/usr/share/man/man1/tessaron-snapshot.1.gz" | grep '^\.SH EXIT STATUS' >/dev/null || {
  echo "tessaron-snapshot.1 has no exit status"
  exit 1
}

# A consumer with pkg-config, finding the package through PKG_CONFIG_PATH only.
src="$source/packaging/test/consumer"
PKG_CONFIG_PATH="$lib/pkgconfig" PKG_CONFIG_LIBDIR="$lib/pkgconfig" pkg-config --modversion tessaron |
  grep '^1\.' >/dev/null || {
  echo "pkg-config does not find tessaron 1.x"
  exit 1
}
flags=$(PKG_CONFIG_PATH="$lib/pkgconfig" PKG_CONFIG_LIBDIR="$lib/pkgconfig" pkg-config --cflags --libs tessaron)
# shellcheck disable=SC2086
c++ -std=c++20 -Wall -Wextra -Werror -o "$work/consumer-pc" "$src/consumer.cpp" $flags
"$work/consumer-pc"

# The same program with find_package(tessaron 1.0), the prefix given as the root's /usr.
cmake -S "$src" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_BUILD_TYPE=Release \
  >"$work/consumer-cmake.log" 2>&1 || {
  cat "$work/consumer-cmake.log"
  exit 1
}
cmake --build "$work/consumer-build" >"$work/consumer-build.log" 2>&1 || {
  cat "$work/consumer-build.log"
  exit 1
}
"$work/consumer-build/consumer"
unset LD_LIBRARY_PATH

# The Python module: installed where Debian's interpreter looks, it imports and makes a control.
purge=(tessaron libtessaron-dev libtessaron1)
if [ -n "$python" ]; then
  dpkg_root --status python3-tessaron | grep '^Status: install ok installed' >/dev/null || {
    echo "python3-tessaron is not installed"
    exit 1
  }
  # Where Debian's interpreter looks under /usr, whatever prefix the build had.
  module="$root/usr/lib/python3/dist-packages/tessaron/__init__.py"
  [ -e "$module" ] && [ -e "$(dirname "$module")/__init__.pyi" ] || {
    echo "no tessaron package with stubs in /usr/lib/python3/dist-packages:"
    find "$root/usr/lib" -path '*tessaron/__init__.py'
    exit 1
  }
  # Compiled on install, as Debian's Python packages are.
  pyc=$(/usr/bin/python3 -c 'import sys; print("cpython-%d%d.pyc" % sys.version_info[:2])')
  [ -e "$(dirname "$module")/__pycache__/__init__.$pyc" ] || {
    echo "python3-tessaron's modules were not compiled on install"
    exit 1
  }
  # An import writes bytecode wherever it may (as root, or as the owner of this root), here whatever the
  # environment said; the removal takes it away too.
  rm -rf "$(dirname "$module")/__pycache__"
  env -u PYTHONDONTWRITEBYTECODE PYTHONPATH="$(dirname "$(dirname "$module")")" /usr/bin/python3 -c \
    'import tessaron; c = tessaron.Control(); assert c.Mode == 0; c.close(); print("python3-tessaron imports")'
  [ -e "$(dirname "$module")/__pycache__/__init__.$pyc" ] || {
    echo "the import wrote no bytecode: the purge below proves nothing"
    exit 1
  }
  purge=(python3-tessaron "${purge[@]}")
fi

# Removing the packages leaves nothing of them behind.
dpkg_root --purge "${purge[@]}" >"$work/remove.log" 2>&1 || {
  cat "$work/remove.log"
  exit 1
}
left=$(find "$root" -path "$root/var/lib/dpkg" -prune -o \( -type f -o -type d -name __pycache__ \) -print)
[ -z "$left" ] || {
  echo "left after purge:"
  echo "$left"
  exit 1
}
echo "== the packages install, build a consumer, run, and purge cleanly"
