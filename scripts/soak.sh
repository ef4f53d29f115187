#!/usr/bin/env bash
# The soak of libpyivx's streaming iterator, kept out of the test suite: builds the module and
# the virtual bus in build-soak, then streams a virtual WREN at 100000 samples per second for
# an hour and prints samples, losses and resident memory every five minutes (niced, so that it
# takes no core others need). scripts/soak.sh [SECONDS [REPORT_SECONDS]]; IVX_SOAK_PYTHON=2
# runs it under Python 2.7. Exits 1 on any lost sample.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
report=${2:-300}
ver=${IVX_SOAK_PYTHON:-3}
dir=build-soak
cmake -S . -B "$dir" -DIVX_BUILD_TESTS=OFF -DIVX_BUILD_BENCH=OFF >/dev/null
nice cmake --build "$dir" --target "pyivx$ver" ivxsim -j4 >/dev/null
py=$(sed -n "s/^IVX_PY${ver}_EXECUTABLE:INTERNAL=//p" "$dir/CMakeCache.txt")
if [ -z "$py" ]; then echo "soak: libpyivx is not built for Python $ver" >&2; exit 1; fi
export LD_LIBRARY_PATH=$PWD/$dir/simlib PYTHONPATH=$PWD/$dir/binding/py$ver
export IVXSIM_SPEEDUP=1 IVXSIM_DEVICES=
exec nice -n 10 "$py" tests/soak/iterator_soak.py "$seconds" "$report"
