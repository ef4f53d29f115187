#!/usr/bin/env python3
# Logs both channels of an instrument to a CSV file from a continuous stream (time, then the
# voltage and current of A and B per line), and says how many samples were dropped. No
# hardware? examples/ivx/stream_csv.py --virtual "wren load_a=1000"
import argparse
import sys

import numpy as np

import ivx


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--serial", help="serial number (or a unique prefix) of the instrument")
    parser.add_argument("--virtual", action="append",
                        help='run on a virtual instrument, e.g. "wren load_a=1000"')
    parser.add_argument("--rate", type=float, default=10000.0, help="samples per second")
    parser.add_argument("--seconds", type=float, default=1.0, help="how long to log")
    parser.add_argument("--output", default="stream.csv", help="the CSV file to write")
    args = parser.parse_args()
    virtual = "; ".join(args.virtual) if args.virtual else None
    wanted = int(args.seconds * args.rate)

    written = 0
    with ivx.open(args.serial, virtual=virtual) as inst, open(args.output, "w") as out:
        inst.a.mode = ivx.Mode.SVMI
        inst.a.wave("triangle", low=1.0, high=4.0, frequency=5.0)
        out.write("time_s,a_volts,a_amperes,b_volts,b_amperes\n")
        with inst.stream(rate=args.rate) as stream:
            for block in stream:
                n = min(len(block), wanted - written)
                rows = np.column_stack([block.time[:n], block.data[:n].reshape(n, 4)])
                np.savetxt(out, rows, fmt="%.6g", delimiter=",")
                written += n
                if written >= wanted:
                    break
        dropped = stream.dropped
    print("%d samples written to %s, %d samples dropped" % (written, args.output, dropped))
    return 0


if __name__ == "__main__":
    sys.exit(main())
