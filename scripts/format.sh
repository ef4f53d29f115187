#!/usr/bin/env bash
# The C and C++ sources in the layout of .clang-format: `scripts/format.sh` rewrites them in
# place, `scripts/format.sh --check` lists the files that differ and fails if there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then echo "format: clang-format-14 not found" >&2; exit 1; fi
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | grep -v '^tests/fuzz/corpus/')
if [ "${1:-}" = "--check" ]; then
    bad=0
    for f in "${files[@]}"; do
        if ! "$fmt" --dry-run --Werror "$f" >/dev/null 2>&1; then echo "format: $f differs"; bad=1; fi
    done
    exit $bad
fi
"$fmt" -i "${files[@]}"
