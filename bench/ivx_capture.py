#!/usr/bin/env python3
# Cost of the ivx package's captures on a virtual WREN with its pacing off: the time a capture
# of 1 M samples takes beyond the library's capture call inside it (the stream itself), set
# beside the time C takes to fill a NumPy array of that size; the same for a capture of one
# sample (the fixed cost); and the memory a capture holds per sample instant, traced and as
# the process's resident growth. Prints figures, asserts nothing.
# Usage: bench/ivx_capture.py [--build DIR] [--samples N] [--runs K]
import ctypes
import os
import statistics
import time
import tracemalloc

import ivx_build_tree


args = ivx_build_tree.parse(samples=1000000, runs=9)

import numpy as np  # noqa: E402

import ivx  # noqa: E402
from ivx import _lib  # noqa: E402

RATE = 1000000


def raw_capture(inst, n):
    """The library's capture into an array made beforehand: the stream itself."""
    ctx = inst._ctx
    out = np.empty((n, 2, 2), dtype=np.float32)
    devs = (_lib.c_device_p * 1)(inst._dev)
    outs = (_lib.c_float_p * 1)(out.ctypes.data_as(_lib.c_float_p))
    start = time.perf_counter()
    code = ctx.lib.ivx_capture_ex.fn(ctx.handle, float(RATE), n, 10000, devs, outs, 1, 1)
    elapsed = time.perf_counter() - start
    assert code == 0, code
    return elapsed


class TimedCapture:
    """Stands in for the library's capture function and times each call of it, so that the
    package's own share of a capture is its duration less the library call inside it."""

    def __init__(self, lib):
        self.fn = lib.ivx_capture_ex
        self.last = 0.0

    def __call__(self, *args):
        start = time.perf_counter()
        code = self.fn(*args)
        self.last = time.perf_counter() - start
        return code


def package_capture(inst, n):
    """The package's capture: its whole duration, and its share beyond the library call."""
    timed = inst._ctx.lib.ivx_capture_ex
    start = time.perf_counter()
    cap = inst.capture(samples=n, rate=RATE)
    elapsed = time.perf_counter() - start
    assert len(cap) == n
    return elapsed, elapsed - timed.last


def c_fill(n):
    """C filling a new NumPy array of n sample instants (memset over its fresh pages)."""
    start = time.perf_counter()
    out = np.empty((n, 2, 2), dtype=np.float32)
    ctypes.memset(out.ctypes.data, 0, out.nbytes)
    return time.perf_counter() - start


def medians(inst, n, runs):
    """Medians of the library's capture, the package's, the package's own share of it, and
    the C fill, interleaved so that drifts of the machine hit all alike."""
    raw, pkg, own, fill = [], [], [], []
    for _ in range(runs):
        raw.append(raw_capture(inst, n))
        total, beyond = package_capture(inst, n)
        pkg.append(total)
        own.append(beyond)
        fill.append(c_fill(n))
    return tuple(statistics.median(x) for x in (raw, pkg, own, fill))


def held_bytes(inst, n):
    """Peak memory traced while a capture of n instants runs and is kept."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    cap = inst.capture(samples=n, rate=RATE)
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    del cap
    return peak


def resident() -> int:
    """The process's resident memory in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def resident_growth(inst, n):
    """How much the resident memory grows by a capture of n instants kept alive (the
    library's own buffers for such a run included)."""
    before = resident()
    cap = inst.capture(samples=n, rate=RATE)
    grown = resident() - before
    del cap
    return grown


def main():
    with ivx.open(virtual="wren serial=BENCH-CAPTURE load_a=1000") as inst:
        ivx.virtual.set_speedup(0)
        inst._ctx.lib.ivx_capture_ex = TimedCapture(inst._ctx.lib)
        inst.a.mode = ivx.Mode.SVMI
        inst.a.constant(2.5)
        package_capture(inst, 1000)  # warm-up
        n = args.samples
        # First, while no large array was ever freed whose pages a new one could reuse.
        rss_small, rss_large = resident_growth(inst, 1), resident_growth(inst, n)
        raw, pkg, overhead, fill = medians(inst, n, args.runs)
        raw1, pkg1, overhead1, _ = medians(inst, 1, args.runs * 3)
        small, large = held_bytes(inst, 1), held_bytes(inst, n)
    print("capture of %d samples, both channels, unpaced (median of %d runs):" % (n, args.runs))
    print("  library capture into a ready array: %8.2f ms" % (raw * 1e3))
    print("  ivx package capture:                %8.2f ms" % (pkg * 1e3))
    print("  package beyond the library call:    %8.2f ms" % (overhead * 1e3))
    print("  C filling a NumPy array of as many: %8.2f ms" % (fill * 1e3))
    print("  ratio (beyond the call / C fill):   %8.2f" % (overhead / fill))
    print("fixed overhead (capture of 1 sample): %8.3f ms (package %.3f ms, library %.3f ms)"
          % (overhead1 * 1e3, pkg1 * 1e3, raw1 * 1e3))
    print("memory held: %.2f bytes per sample instant beyond a fixed %d bytes"
          % ((large - small) / (n - 1), small))
    print("resident memory: %.2f bytes per sample instant beyond a fixed %d bytes"
          % ((rss_large - rss_small) / (n - 1), rss_small))


if __name__ == "__main__":
    main()
