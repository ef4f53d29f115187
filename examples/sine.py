#!/usr/bin/env python
# Drives channel A of the first instrument with a 1 kHz sine between 0.5 V and 4.5 V, captures
# it, and prints what was measured with a small text plot of two periods.
from __future__ import print_function

import sys

import libpyivx as ivx

RATE = 100000     # samples per second of every capture
PERIOD = 100      # samples per period: 1 kHz
SAMPLES = 2000


def text_plot(points, lo, hi, width=50):
    for k, v in points:
        pos = int(round((v - lo) / (hi - lo) * (width - 1)))
        pos = max(0, min(width - 1, pos))
        print("%5d  %6.3f V |%s*" % (k, v, " " * pos))


def main():
    ivx.setup()
    devices = ivx.get_dev_info()
    if not devices:
        print("no instrument found")
        return 1
    serial = devices[0][0]
    ivx.set_mode(serial, 0, 1)
    # Wave code 4 is the sine: it starts at the second level (4.5 V), reaches the first
    # (0.5 V) half a period later and comes back.
    ivx.set_output_wave(serial, 0, 1, 4, 0.5, 4.5, float(PERIOD), 0.0, 0.0)
    samples = ivx.get_inputs(serial, 0, SAMPLES)
    ivx.cleanup()

    volts = [s[0] for s in samples]
    mean = sum(volts) / len(volts)
    rising = sum(1 for a, b in zip(volts, volts[1:]) if a < mean <= b)
    print("captured %d samples of channel A of %s" % (len(volts), serial))
    print("minimum %.3f V, maximum %.3f V, mean %.3f V" % (min(volts), max(volts), mean))
    print("frequency %.0f Hz" % (rising * RATE / float(len(volts))))
    print()
    print("two periods, every fourth sample:")
    text_plot([(k, volts[k]) for k in range(0, 2 * PERIOD, 4)], 0.0, 5.0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
