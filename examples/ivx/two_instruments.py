#!/usr/bin/env python3
# Captures from two instruments in one run: both start on the same instant, and each gives
# its own measurements. Channel A of the first forces 1 V, of the second 2 V. No hardware?
# examples/ivx/two_instruments.py --virtual "wren load_a=1000" --virtual "wren load_a=2000"
import argparse
import sys

import ivx


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--virtual", action="append",
                        help='a virtual instrument, e.g. "wren load_a=1000" (give two)')
    args = parser.parse_args()
    virtual = "; ".join(args.virtual) if args.virtual else None

    found = ivx.scan(virtual=virtual)
    if len(found) < 2:
        print("two instruments are needed, %d found" % len(found))
        return 1
    with ivx.open(found[0].serial) as first, ivx.open(found[1].serial) as second:
        for volts, inst in enumerate((first, second), start=1):
            inst.a.mode = ivx.Mode.SVMI
            inst.a.constant(float(volts))
        captures = ivx.capture([first, second], seconds=0.1, rate=100000)
    for cap in captures:
        print("%s %s: %d samples, channel A %.3f V, %.3f mA" % (
            cap.model, cap.serial, len(cap), cap.voltage[0].mean(),
            cap.current[0].mean() * 1000))
    on_bus = ivx.virtual.instruments()
    if virtual and len(on_bus) >= 2:
        # The virtual bus knows when each instrument took its first sample.
        starts = [v.stream_start_us() for v in on_bus[:2]]
        same = abs(starts[0] - starts[1]) < 125.0  # one USB microframe
        print("first samples at %.0f us and %.0f us: start instants %s"
              % (starts[0], starts[1], "agree" if same else "differ"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
