#!/usr/bin/env bash
# The main job, with no hardware: installs what is missing, builds, and sweeps channel A of a
# virtual WREN into a 1 kOhm load, printing the measured voltage and current.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DIVX_BUILD_TESTS=OFF -DIVX_BUILD_BENCH=OFF >/dev/null
export LD_LIBRARY_PATH="$PWD/build/simlib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export PYTHONPATH="$PWD/build/binding/py3${PYTHONPATH:+:$PYTHONPATH}"
export IVXSIM_DEVICES="${IVXSIM_DEVICES:-wren serial=WREN-DEMO-0000000000000000000001 load_a=1000}"
exec python3 examples/sweep.py
