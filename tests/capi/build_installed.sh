#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the C interface's test programs (and the
# C example) from it with nothing but `pkg-config --cflags --libs libivx`; the virtual bus's
# control API (ivxsim.h, in the virtual libusb) is added for the fault injection.
# build_installed.sh BUILD_DIR TEST_SRC EXAMPLE_SRC SIM_SRC CC PREFIX PROGRAM...
set -euo pipefail
build=$1 src=$2 example=$3 sim=$4 cc=$5 prefix=$6; shift 6
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name libivx.pc -printf '%h\n' | head -1)
flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs libivx)
mkdir -p "$prefix/bin"
for program in "$@"; do
    file=$src/$program.c
    [ -f "$file" ] || file=$example/$program.c
    # shellcheck disable=SC2086
    "$cc" -std=c99 -Wall -Wextra -Werror -pedantic "$file" -I"$sim" $flags \
        -L"$build/simlib" -lusb-1.0 -lpthread -lm -o "$prefix/bin/$program"
done
