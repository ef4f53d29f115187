#!/usr/bin/env bash
# The ivx package installed by pip into a virtual environment, offline, as a Python user would:
# `python3 -m venv --system-site-packages` (NumPy from the system), then
# `pip install --no-build-isolation --no-index` of a copy of python/; the command and the
# package run on the libivx that IVX_LIBRARY names. venv_install.sh SRC PYTHON LIBRARY VIRTUAL_BUS
set -euo pipefail
src=$1 py=$2 library=$3 bus=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# pip builds in the tree it is given: a copy of the checkout's package and the version's source.
cp -r "$src/python" "$scratch/package"
cp "$src/CMakeLists.txt" "$scratch/"
find "$scratch/package" -name __pycache__ -prune -exec rm -rf {} +
"$py" -m venv --system-site-packages "$scratch/venv"
unset PYTHONPATH
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
"$scratch/venv/bin/pip" install --quiet --no-build-isolation --no-index "$scratch/package"
cd "$scratch"
export IVX_LIBRARY=$library IVX_VIRTUAL_BUS=$bus
"$scratch/venv/bin/ivx" --version | grep -q "^ivx [0-9.]* (libivx [0-9.]*)$"
out=$("$scratch/venv/bin/ivx" list --virtual "wren serial=VENV-WREN")
echo "ivx list in the venv: $out"
grep -q "^VENV-WREN  WREN" <<<"$out"
where=$("$scratch/venv/bin/python" -c 'import ivx, os; print(os.path.dirname(ivx.__file__))')
case $where in "$scratch/venv/"*) ;; *) echo "ivx imported from $where, not the venv" >&2; exit 1;; esac
"$scratch/venv/bin/python" -c 'import ivx
cap = ivx.open(virtual="wren serial=VENV-PKG load_a=1000").capture(samples=100)
cap.save("venv.csv")
print("venv package:", ivx.load("venv.csv"))' | grep -q "^venv package: <ivx.Capture of WREN 'VENV-PKG': 100 samples"
echo "venv install works"
