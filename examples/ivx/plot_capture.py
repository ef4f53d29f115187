#!/usr/bin/env python3
# Drives a 100 Hz sine on channel A, captures 50 ms of both quantities and plots them with
# matplotlib into capture.png in the current directory. No hardware? Run it as:
# examples/ivx/plot_capture.py --virtual "wren load_a=1000"
import argparse
import sys

import matplotlib
import numpy as np
matplotlib.use("Agg")  # noqa: E402 (no display needed)
import matplotlib.pyplot as plt

import ivx


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--serial", help="serial number (or a unique prefix) of the instrument")
    parser.add_argument("--virtual", action="append",
                        help='run on a virtual instrument, e.g. "wren load_a=1000"')
    parser.add_argument("--output", default="capture.png", help="the image file to write")
    args = parser.parse_args()
    virtual = "; ".join(args.virtual) if args.virtual else None

    with ivx.open(args.serial, virtual=virtual) as inst:
        inst.a.mode = ivx.Mode.SVMI
        inst.a.wave("sine", low=0.5, high=4.5, frequency=100.0)
        cap = inst.capture(seconds=0.05, rate=100000)
    print(cap)

    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 5))
    t_ms = cap.time * 1000
    top.plot(t_ms, cap.voltage[0])
    top.set_ylabel("channel A (V)")
    bottom.plot(t_ms, cap.current[0] * 1000, color="tab:orange")
    bottom.set_ylabel("channel A (mA)")
    bottom.set_xlabel("time (ms)")
    top.set_title("%s %s at %g samples per second" % (cap.model, cap.serial, cap.rate))
    for ax in (top, bottom):
        ax.grid(True)
    fig.savefig(args.output, dpi=100)
    print("peak to peak %.3f V, saved as %s" % (float(np.ptp(cap.voltage[0])), args.output))
    return 0


if __name__ == "__main__":
    sys.exit(main())
