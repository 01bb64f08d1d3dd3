#!/usr/bin/env bash
# The second user the module's trust tests act as (tessaron-other): made once before those tests when
# ctest runs as root, and removed after them when this run made it. Run by another user it does nothing
# (those tests skip then).
#   second_user.sh setup|cleanup MARKER     (MARKER: a file in the build folder, "this run made the user")
set -euo pipefail
user=tessaron-other
what=$1 marker=$2
[ "$(id -u)" -eq 0 ] || exit 0
case "$what" in
  setup)
    rm -f "$marker"
    if ! getent passwd "$user" >/dev/null; then
      useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
      touch "$marker"
    fi
    ;;
  cleanup)
    [ -e "$marker" ] || exit 0
    rm -f "$marker"
    userdel "$user"
    ;;
  *)
    echo "usage: $0 setup|cleanup MARKER" >&2
    exit 2
    ;;
esac
