#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian 12 machine. `scripts/setup.sh` installs what
# the main job uses (the toolchain, libusb-1.0, Python 3 with its headers and the ivx package's
# modules); `scripts/setup.sh --tests` adds what the tests and benchmarks use, Python 2.7 included
# (IVX_WANT_PY2=1 asks for Python 2.7 without the tests). Idempotent: a second run installs
# nothing and changes no file.
set -euo pipefail
with_tests=0
if [ "${1:-}" = "--tests" ]; then with_tests=1; fi

need_root() { if [ "$(id -u)" -ne 0 ]; then echo "sudo"; fi; }
SUDO=$(need_root)

# The main job: the build, the ivx package (NumPy) and the ivx command (progress bar, plots,
# HDF5 files); pip and venv for installing the package into a virtual environment.
packages=(cmake g++ make pkg-config libusb-1.0-0-dev python3 python3-dev python3-numpy
          python3-tqdm python3-matplotlib python3-h5py python3-venv python3-pip
          python3-setuptools python3-wheel)
# The tests and benchmarks: C++ test and benchmark libraries, the browser for the live view,
# hypothesis for the random calls into libpyivx.
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev valgrind
               chromium chromium-driver python3-selenium python3-hypothesis)
# The SCPI server's clients in its tests: PyVISA with its pure-Python backend, and pymeasure.
test_packages+=(python3-pyvisa python3-pyvisa-py python3-pymeasure)
# The fuzz targets (scripts/fuzz.sh): clang with its libFuzzer and sanitizer runtimes.
test_packages+=(clang-14 libclang-rt-14-dev)
# sigrok-cli reads back the session files the ivx command writes.
test_packages+=(sigrok-cli)
# The layout check of the C and C++ sources (scripts/format.sh).
test_packages+=(clang-format-14)
# The type check of the ivx package (mypy, a test of the normal tree).
test_packages+=(python3-mypy)
# The real-stack tests: a qemu guest with Debian's kernel (vhci-hcd), a static busybox for its
# initramfs, udevd for libusb's hotplug, and the usbip client.
test_packages+=(qemu-system-x86 linux-image-amd64 busybox-static udev usbip)
py2=(python2.7 libpython2.7-dev)
if [ "$with_tests" = 1 ]; then packages+=("${test_packages[@]}"); fi

# The main archive's URI as this machine's own apt configuration names it.
main_uri() {
    local uri=""
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        uri=$(awk '/^URIs:/ {u=$2} /^Suites:/ && / bookworm( |$)/ {print u; exit}' "$f")
        [ -n "$uri" ] && { echo "$uri"; return; }
    done
    if [ -f /etc/apt/sources.list ]; then
        awk '$1=="deb" && $3=="bookworm" {print $2; exit}' /etc/apt/sources.list
    fi
}

missing() {
    local out=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
    done
    echo "${out[@]:-}"
}

updated=0
apt_update() { if [ "$updated" -eq 0 ]; then $SUDO apt-get update -qq; updated=1; fi; }

todo=$(missing "${packages[@]}")
if [ -n "$todo" ]; then
    apt_update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $todo
fi

want_py2=${IVX_WANT_PY2:-$with_tests}
if [ "$want_py2" = 1 ] && [ -n "$(missing "${py2[@]}")" ]; then
    src=/etc/apt/sources.list.d/ivx-bullseye.sources
    pin=/etc/apt/preferences.d/ivx-bullseye
    if [ ! -f "$src" ]; then
        uri=$(main_uri)
        if [ -z "$uri" ]; then echo "setup: no main archive URI in the apt configuration" >&2; exit 1; fi
        printf 'Types: deb\nURIs: %s\nSuites: bullseye\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
            "$uri" | $SUDO tee "$src" >/dev/null
    fi
    if [ ! -f "$pin" ]; then
        printf 'Package: *\nPin: release n=bullseye\nPin-Priority: 50\n' | $SUDO tee "$pin" >/dev/null
    fi
    updated=0
    apt_update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${py2[@]}"
fi
echo "setup: done"
