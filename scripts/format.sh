#!/usr/bin/env bash
# The C and C++ layout of .clang-format over the tracked sources.
#   scripts/format.sh check        report every file that differs; non-zero when one does (CI)
#   scripts/format.sh fix          rewrite every file in place
#   scripts/format.sh changed [B]  rewrite only the lines changed since branch B (default main), for a
#                                  commit that touches code not yet formatted
# $CLANG_FORMAT picks the program (default clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${CLANG_FORMAT:-clang-format}
mode=${1:-check}

files() { git ls-files -z -- '*.c' '*.cpp' '*.h' ':!:fuzz/corpus/**'; }

case "$mode" in
  check)
    files | xargs -0 -r "$tool" --dry-run -Werror
    ;;
  fix)
    files | xargs -0 -r "$tool" -i
    ;;
  changed)
    base=${2:-main}
    diff_tool=$(command -v "clang-format-diff-${tool##*-}" 2>/dev/null || command -v clang-format-diff)
    git diff -U0 --no-color "$(git merge-base "$base" HEAD)" -- '*.c' '*.cpp' '*.h' |
      "$diff_tool" -p1 -i -binary "$(command -v "$tool")"
    ;;
  *)
    echo "usage: $0 check | fix | changed [BRANCH]" >&2
    exit 2
    ;;
esac
