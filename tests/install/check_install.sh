#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves the installed tree elsewhere, hides the build
# and source trees (a private mount namespace where one can be had) and runs use_installed.sh,
# which uses nothing but the installed copy.
# check_install.sh BUILD SRC CC CXX PYTHON3 PYTHON2 PACKAGE_PYTHON (empty for an interpreter not built)
set -euo pipefail
build=$1 src=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/staged" >/dev/null
mv "$scratch/staged" "$scratch/prefix"
cp -r "$here/use_installed.sh" "$here/user_program.c" "$here/user_program.cpp" "$here/find_package" "$scratch/"

# No installed text file (scripts, package files) and no RUNPATH may name the build tree.
if grep -rlIF "$build" "$scratch/prefix"; then
    echo "installed files above name the build tree $build" >&2
    exit 1
fi
while read -r elf; do
    if readelf -d "$elf" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
        echo "$elf: its search path names the build tree $build" >&2
        exit 1
    fi
done < <(find "$scratch/prefix" -type f -name '*.so*')

shift 2
cd "$scratch"
if unshare --mount true 2>/dev/null; then
    exec unshare --mount bash -c '
        for d in "$1" "$2"; do [ -d "$d" ] && mount -t tmpfs none "$d"; done
        shift 2; exec bash "$@"' hide "$src" "$build" "$scratch/use_installed.sh" "$scratch" "$@"
fi
echo "no private mount namespace here: the build tree stays visible" >&2
exec bash "$scratch/use_installed.sh" "$scratch" "$@"
