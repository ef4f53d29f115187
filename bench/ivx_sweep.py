#!/usr/bin/env python3
# Sweeps in one run beside the point-by-point loop (one capture per level, as scripts wrote it
# before sweeps existed) on a virtual WREN and HERON paced in real time: for 21 and 201 levels
# at 1 ms + 1 ms and 0.1 ms + 0.1 ms of settle time and aperture, the median time of each, the
# sweep's goal of 1.05 x levels x (settle + aperture) + 50 ms, and the ratios. Prints figures,
# asserts nothing.
# Usage: bench/ivx_sweep.py [--build DIR] [--runs K]
import statistics
import time

import ivx_build_tree

args = ivx_build_tree.parse(runs=5)

import ivx  # noqa: E402

CASES = [(21, 1e-3, 1e-3), (201, 1e-3, 1e-3), (21, 1e-4, 1e-4), (201, 1e-4, 1e-4)]


def timed(fn) -> float:
    times = []
    for _ in range(args.runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def loop(inst, levels, settle, aperture, rate):
    """A level at a time: set it, capture settle + aperture, average the aperture."""
    settle_n, aperture_n = round(settle * rate), round(aperture * rate)
    inst.a.mode = ivx.Mode.SVMI
    for level in levels:
        inst.a.constant(level)
        cap = inst.capture(samples=settle_n + aperture_n, rate=rate)
        cap.voltage[0, settle_n:].mean(), cap.current[0, settle_n:].mean()


def main():
    desc = "wren serial=BENCH-WREN load_a=1000; heron serial=BENCH-HERON load_a=1000"
    ivx.scan(virtual=desc)
    print("%-6s %6s %5s %9s  %10s %10s %10s  %11s %11s" % (
        "model", "rate", "levels", "s+a (ms)", "sweep (ms)", "goal (ms)", "loop (ms)",
        "sweep/goal", "loop/sweep"))
    for serial in ("BENCH-WREN", "BENCH-HERON"):
        with ivx.open(serial, virtual=desc) as inst:
            rate = min(100000.0, inst.rate_range[1])
            for points, settle, aperture in CASES:
                levels = [5.0 * k / (points - 1) for k in range(points)]
                sweep = timed(lambda: inst.sweep("a", ivx.Mode.SVMI, values=levels,
                                                 settle=settle, aperture=aperture, rate=rate))
                looped = timed(lambda: loop(inst, levels, settle, aperture, rate))
                goal = 1.05 * points * (settle + aperture) + 0.05
                print("%-6s %6.0f %6d %9.1f  %10.1f %10.1f %10.1f  %11.2f %11.2f" % (
                    inst.model, rate, points, (settle + aperture) * 1e3, sweep * 1e3,
                    goal * 1e3, looped * 1e3, sweep / goal, looped / sweep))


if __name__ == "__main__":
    main()
