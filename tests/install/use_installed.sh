#!/usr/bin/env bash
# The installed copy in SCRATCH/prefix as a user meets it: C and C++ clients built with
# pkg-config and with find_package(ivx), libpyivx under each interpreter, the ivx package and
# command, all on virtual instruments of the installed virtual bus.
# use_installed.sh SCRATCH CC CXX PYTHON3 PYTHON2 PACKAGE_PYTHON
set -euo pipefail
scratch=$1 cc=$2 cxx=$3 py3=$4 py2=$5 pkgpy=$6
prefix=$scratch/prefix
cd "$scratch"
export IVXSIM_DEVICES="wren serial=INSTALLED-WREN; heron serial=INSTALLED-HERON"
unset PYTHONPATH LD_LIBRARY_PATH
virtual=$(find "$prefix" -path '*/libivx/virtual' -type d)
expect_clients() {  # the C++ client's lines (the model's board label)
    grep -q '^WRENBOARD INSTALLED-WREN 2.06$' <<<"$1"
    grep -q '^HERON INSTALLED-HERON 1.2$' <<<"$1"
}
expect_c_clients() {
    grep -q '^WREN INSTALLED-WREN 2.06$' <<<"$1"
    grep -q '^HERON INSTALLED-HERON 1.2$' <<<"$1"
}

pc=$(find "$prefix" -name libivx.pc -printf '%h\n' | head -1)
flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs libivx)
libdir=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir libivx)
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall user_program.c $flags -o pkg_config_c_client
out=$(LD_LIBRARY_PATH="$virtual:$libdir" ./pkg_config_c_client 2>/dev/null)
echo "pkg-config C client:"; echo "$out"
expect_c_clients "$out"
# shellcheck disable=SC2086
"$cxx" -std=c++17 user_program.cpp $flags -o pkg_config_client
out=$(LD_LIBRARY_PATH="$virtual:$libdir" ./pkg_config_client 2>/dev/null)
echo "pkg-config C++ client:"; echo "$out"
expect_clients "$out"

cmake -S find_package -B find_package_build -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build find_package_build >/dev/null
out=$(LD_LIBRARY_PATH="$virtual" find_package_build/user_program_c 2>/dev/null)
echo "find_package C client:"; echo "$out"
expect_c_clients "$out"
out=$(LD_LIBRARY_PATH="$virtual" find_package_build/user_program 2>/dev/null)
echo "find_package C++ client:"; echo "$out"
expect_clients "$out"

for py in "$py3" "$py2"; do
    if [ -z "$py" ]; then echo "libpyivx: one interpreter was not built for (no headers)"; continue; fi
    # The module of each interpreter of this version (another one may share it).
    while read -r module; do
        site=$(dirname "$module")
        out=$(PYTHONPATH=$site LD_LIBRARY_PATH=$virtual "$py" -c \
              'import libpyivx as m; m.setup(); print(sorted(s for s, _ in m.get_dev_info()))' 2>/dev/null)
        echo "libpyivx of $site under $py: $out"
        grep -q "INSTALLED-HERON.*INSTALLED-WREN" <<<"$out"
    done < <(find "$prefix" -path "*/python$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')/*/libpyivx.so")
done

if [ -n "$pkgpy" ] && [ -x "$prefix/bin/ivx" ]; then
    site=$(dirname "$(find "$prefix" -path '*/ivx/_installed.py' -printf '%h\n')")
    # The installed package finds its library and virtual bus by itself.
    out=$(PYTHONPATH=$site "$pkgpy" -c 'import ivx
with ivx.open(virtual="wren serial=INSTALLED-PKG load_a=1000") as inst:
    inst.a.mode = ivx.Mode.SVMI
    inst.a.constant(2.0)
    cap = inst.capture(samples=1000)
print("ivx package", ivx.__version__, inst.serial, "%.2f V" % cap.voltage[0].mean())')
    echo "$out"
    grep -q "^ivx package .* INSTALLED-PKG 2.00 V$" <<<"$out"
    "$prefix/bin/ivx" --help | grep -q "^Exit status: 0 success"
    out=$("$prefix/bin/ivx" list --virtual "wren serial=INSTALLED-CMD")
    echo "ivx list: $out"
    grep -q "^INSTALLED-CMD  WREN" <<<"$out"
    test -f "$prefix/share/man/man1/ivx.1"
    # Both Python modules of the package's interpreter lie in one site directory.
    out=$(PYTHONPATH=$site LD_LIBRARY_PATH=$virtual "$pkgpy" -c 'import os, ivx, libpyivx
print(os.path.dirname(os.path.dirname(ivx.__file__)) == os.path.dirname(libpyivx.__file__))')
    echo "one site directory for ivx and libpyivx: $out"
    test "$out" = True
    "$prefix/bin/ivx" --version | grep -q "^ivx [0-9.]* (libivx [0-9.]*)$"
    # The installed examples work from the installed copy.
    examples=$prefix/share/doc/libivx/examples
    out=$(cd "$examples" && PYTHONPATH=$site "$pkgpy" ivx/sweep.py --virtual "wren load_a=1000")
    echo "installed example ivx/sweep.py: $(tail -1 <<<"$out")"
    grep -q "load at 5 V: " <<<"$out"
    grep -q "^ExecStart=/.*/bin/ivx serve$" "$prefix/lib/systemd/system/ivx-serve.service"
fi
examples=$prefix/share/doc/libivx/examples
test -f "$examples/README.md"
# shellcheck disable=SC2086
"$cc" -std=c99 "$examples/list_capture_stream.c" $flags -o installed_example
out=$(LD_LIBRARY_PATH="$virtual:$libdir" ./installed_example 1000 0.05 2>&1)
echo "installed example list_capture_stream.c: $(head -1 <<<"$out")"
grep -q "INSTALLED-WREN" <<<"$out"
test -f "$prefix/lib/udev/rules.d/60-libivx.rules"
echo "installed copy works"
