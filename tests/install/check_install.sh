#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds a client program with nothing but
# `pkg-config --cflags --libs libivx`, and runs it on a virtual WREN and HERON.
set -euo pipefail
build=$1 src=$2 cxx=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name libivx.pc -printf '%h\n' | head -1)
flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs libivx)
# shellcheck disable=SC2086
"$cxx" -std=c++17 "$src/user_program.cpp" $flags -o "$prefix/user_program"
libdir=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir libivx)
out=$(IVXSIM_DEVICES="wren serial=INSTALLED-WREN; heron serial=INSTALLED-HERON" \
      LD_LIBRARY_PATH="$build/simlib:$libdir" "$prefix/user_program" 2>/dev/null)
echo "$out"
grep -q '^WRENBOARD INSTALLED-WREN 2.06$' <<<"$out"
grep -q '^HERON INSTALLED-HERON 1.2$' <<<"$out"
