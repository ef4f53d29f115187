#!/usr/bin/env python
# Sweeps channel A of the first instrument from 0 to 5 V into whatever load is connected and
# prints the measured voltage and current at each step; on Python 3 with matplotlib it also
# saves the I-V curve as iv_curve.png in the current directory.
from __future__ import print_function

import sys

import libpyivx as ivx

STEPS = 21          # 0 V to 5 V in 0.25 V steps
SAMPLES = 1000      # per step: 10 ms at 100000 samples per second
SETTLE = 100        # samples left out of each average while the output settles


def measure(serial, volts):
    # Every capture ends with the channels switched off, so the mode is set each time.
    ivx.set_mode(serial, 0, 1)  # channel A sources voltage and measures current
    ivx.set_output_constant(serial, 0, 1, volts)
    samples = ivx.get_inputs(serial, 0, SAMPLES)[SETTLE:]
    v = sum(s[0] for s in samples) / len(samples)
    i = sum(s[1] for s in samples) / len(samples)
    return v, i


def plot(points):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not available: no plot")
        return
    fig, ax = plt.subplots()
    ax.plot([v for _, v, _ in points], [i * 1000 for _, _, i in points], "o-")
    ax.set_xlabel("measured voltage (V)")
    ax.set_ylabel("measured current (mA)")
    ax.set_title("I-V curve of channel A")
    ax.grid(True)
    fig.savefig("iv_curve.png", dpi=100)
    print("I-V curve saved as iv_curve.png")


def main():
    ivx.setup()
    devices = ivx.get_dev_info()
    if not devices:
        print("no instrument found")
        return 1
    serial = devices[0][0]
    print("sweeping channel A of %s" % serial)
    print()
    print("  set (V)   measured (V)   measured (mA)")
    points = []
    for k in range(STEPS):
        volts = 5.0 * k / (STEPS - 1)
        v, i = measure(serial, volts)
        points.append((volts, v, i))
        print("  %7.3f   %12.4f   %13.4f" % (volts, v, i * 1000))
    ivx.set_output_constant(serial, 0, 1, 0.0)
    ivx.cleanup()
    print()
    if points[-1][2] > 1e-6:
        print("load at 5 V: %.1f Ohm" % (points[-1][1] / points[-1][2]))
    else:
        print("no current flows: channel A is open")
    if sys.version_info[0] >= 3:
        plot(points)
    return 0


if __name__ == "__main__":
    sys.exit(main())
