#!/usr/bin/env python3
# Sweeps channel A of an instrument from 0 to 5 V into whatever load is connected, in one run,
# and prints the measured voltage and current at each level, with the ivx package; then one
# reading at 5 V. No hardware? Run it as: examples/ivx/sweep.py --virtual "wren load_a=1000"
# (or "wren load_a=diode:1e-12:1.5:10" for a diode's curve).
import argparse
import sys

import ivx


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--serial", help="serial number (or a unique prefix) of the instrument")
    parser.add_argument("--virtual", action="append",
                        help='run on a virtual instrument, e.g. "wren load_a=1000"')
    args = parser.parse_args()
    virtual = "; ".join(args.virtual) if args.virtual else None

    with ivx.open(args.serial, virtual=virtual) as inst:
        res = inst.sweep("a", ivx.Mode.SVMI, start=0.0, stop=5.0, points=21, settle=1e-3,
                         aperture=1e-3, limit=0.1)
        print("  set (V)   measured (V)   measured (mA)")
        for k in range(res.points):
            print("  %7.3f   %12.4f   %13.4f%s" % (res.set[k], res.voltage[0, k],
                  res.current[0, k] * 1000, "  in compliance" if res.compliance[k] else ""))
        inst.a.mode = ivx.Mode.SVMI
        inst.a.constant(5.0)
        reading = inst.measure(aperture=0.1)
    # Leaving the with block switched the outputs off.
    v, i = reading.voltage[0], reading.current[0]
    if res.limited:
        print("stopped at the 100 mA limit")
    elif i > 1e-6:
        print("load at 5 V: %.1f Ohm" % (v / i))
    else:
        print("no current flows: channel A is open")
    return 0


if __name__ == "__main__":
    sys.exit(main())
