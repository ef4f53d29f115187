#!/usr/bin/env python3
# Sweeps channel A of an instrument from 0 to 5 V into whatever load is connected and prints
# the measured voltage and current at each step, with the ivx package. No hardware? Run it
# as: examples/ivx/sweep.py --virtual "wren load_a=1000"
import argparse
import sys

import ivx

STEPS = 21      # 0 V to 5 V in 0.25 V steps
SAMPLES = 1000  # per step: 10 ms at 100000 samples per second
SETTLE = 100    # samples left out of each average while the output settles


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--serial", help="serial number (or a unique prefix) of the instrument")
    parser.add_argument("--virtual", action="append",
                        help='run on a virtual instrument, e.g. "wren load_a=1000"')
    args = parser.parse_args()
    virtual = "; ".join(args.virtual) if args.virtual else None

    with ivx.open(args.serial, virtual=virtual) as inst:
        print("sweeping channel A of %s %s" % (inst.model, inst.serial))
        print()
        print("  set (V)   measured (V)   measured (mA)")
        inst.a.mode = ivx.Mode.SVMI  # source voltage, measure current
        for k in range(STEPS):
            volts = 5.0 * k / (STEPS - 1)
            inst.a.constant(volts)   # the output holds between captures
            cap = inst.capture(samples=SAMPLES, rate=100000)
            v = float(cap.voltage[0, SETTLE:].mean())
            i = float(cap.current[0, SETTLE:].mean())
            print("  %7.3f   %12.4f   %13.4f" % (volts, v, i * 1000))
    # Leaving the with block switched the outputs off.
    print()
    if i > 1e-6:
        print("load at 5 V: %.1f Ohm" % (v / i))
    else:
        print("no current flows: channel A is open")
    return 0


if __name__ == "__main__":
    sys.exit(main())
