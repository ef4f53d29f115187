#!/usr/bin/env bash
# A plain configure, build and install on a machine without GoogleTest and Google Benchmark
# (hidden from CMake here): the tests and benchmarks are left out with a note, and the rest
# builds and installs. plain_build.sh SRC
set -euo pipefail
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
out=$(cmake -S "$src" -B "$scratch/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
            -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
grep -q "tests: not built" <<<"$out"
grep -q "benchmarks: not built" <<<"$out"
cmake --build "$scratch/build" -j2 >/dev/null
cmake --install "$scratch/build" --prefix "$scratch/prefix" >/dev/null
test -e "$scratch/prefix/lib/libivx.so.0" || test -n "$(find "$scratch/prefix" -name 'libivx.so.0')"
find "$scratch/prefix" -name ivx.h | grep -q .
test ! -e "$scratch/build/tests"
echo "plain build without the test libraries: built and installed"
