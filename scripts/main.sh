#!/usr/bin/env bash
# The main job, with no hardware: installs what is missing, builds, and sweeps channel A of a
# virtual WREN into a 1 kOhm load with the ivx command, printing the measured voltage and
# current and saving the I-V curve as iv_curve.png.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DIVX_BUILD_TESTS=OFF -DIVX_BUILD_BENCH=OFF >/dev/null
devices=${IVXSIM_DEVICES:-wren serial=WREN-DEMO-000000000000000000001 load_a=1000}
exec build/bin/ivx sweep --channel a --from 0V --to 5V --steps 21 --plot iv_curve.png \
     --virtual "$devices"
