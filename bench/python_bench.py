#!/usr/bin/env python
# Speed of libpyivx on a virtual WREN, as a script sees it: the overhead of a capture beyond
# its sampling time, the highest rate at which a Python loop takes items from the iterator,
# and how many values a plain for loop takes per second and loses at 100000 samples per second.
# Prints figures and asserts nothing. Usage: python3 bench/python_bench.py [BUILD_DIR]   (default: build)
from __future__ import print_function

import ctypes
import os
import sys
import time

RATE = 100000
SAW = 4096  # period of the sawtooth whose voltage tells each item's sample index


def reexec_on_the_virtual_bus():
    """Runs this script again with the module and the virtual bus of BUILD_DIR in place."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
    env = dict(os.environ)
    env["IVX_PYTHON_BENCH"] = "1"
    env["LD_LIBRARY_PATH"] = os.path.join(build, "simlib")
    env["PYTHONPATH"] = os.path.join(build, "binding", "py%d" % sys.version_info[0])
    env["IVXSIM_DEVICES"] = "wren serial=BENCH-WREN-0000000000000000000001 load_a=1000"
    env.pop("IVXSIM_SPEEDUP", None)
    os.execve(sys.executable, [sys.executable, os.path.abspath(__file__)], env)


if not os.environ.get("IVX_PYTHON_BENCH"):
    reexec_on_the_virtual_bus()

import libpyivx as ivx  # noqa: E402

sim = ctypes.CDLL("libusb-1.0.so.0")
sim.ivxsim_set_speedup.argtypes = [ctypes.c_double]
sim.ivxsim_set_speedup.restype = None


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def capture_overhead(serial):
    print("capture overhead beyond n / %d s (real-time pacing):" % RATE)
    sim.ivxsim_set_speedup(1)
    for n, repeats in ((1000, 9), (100000, 3), (250000, 3)):
        extra = []
        for _ in range(repeats):
            ivx.set_mode(serial, 0, 1)
            ivx.set_output_constant(serial, 0, 1, 2.5)
            start = time.time()
            ivx.get_inputs(serial, 0, n)
            extra.append(time.time() - start - float(n) / RATE)
        target = 0.020 + 1e-6 * n
        print("  n = %6d: median %6.1f ms, best %6.1f ms   (target below %.1f ms)"
              % (n, 1e3 * median(extra), 1e3 * min(extra), 1e3 * target))


def iterator_rate(serial):
    sim.ivxsim_set_speedup(0)  # no pacing: the instrument is never the limit
    n = 0
    it = ivx.iterate_inputs(serial)
    start = time.time()
    for _ in it:
        n += 1
        if n % 100000 == 0 and time.time() - start >= 3.0:
            break
    elapsed = time.time() - start
    del it
    rate = n / elapsed
    print("iterator, unpaced: %.0f items per second = %.1f times the sample rate (target 5)"
          % (rate, rate / RATE))


def loop_losses(serial, seconds=10):
    sim.ivxsim_set_speedup(1)
    ivx.set_mode(serial, 0, 1)
    ivx.set_output_wave(serial, 0, 1, 2, 0.0, 5.0, float(SAW), 0.0, 0.0)
    volts = []
    it = ivx.iterate_inputs(serial)
    start = time.time()
    for item in it:
        volts.append(item[0][0])
        if len(volts) % 10000 == 0 and time.time() - start >= seconds:
            break
    elapsed = time.time() - start
    del it
    index = [int(round((5.0 - v) / 5.0 * SAW)) % SAW for v in volts]
    gaps = [(b - a - 1) % SAW for a, b in zip(index, index[1:])]
    gaps = [g for g in gaps if g]
    lost = sum(gaps)
    print("plain for loop at %d samples per second for %.1f s: %d items (%.0f per second of "
          "iteration, target at least 90000), %d values lost in %d gaps (target 0)"
          % (RATE, elapsed, len(volts), len(volts) / elapsed, lost, len(gaps)))


def main():
    print("libpyivx on Python %d.%d, virtual WREN with 1 kOhm on channel A"
          % sys.version_info[:2])
    ivx.setup()
    devices = ivx.get_dev_info()
    if not devices:
        print("no instrument on the virtual bus")
        return 1
    serial = devices[0][0]
    capture_overhead(serial)
    iterator_rate(serial)
    loop_losses(serial)
    ivx.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
