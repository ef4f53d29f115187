#!/usr/bin/env python
# Streams the measurements of the first instrument for a few seconds and reports how many
# values arrived in each second: a plain for loop over the iterator keeps up with the
# instrument's 100000 samples per second.
from __future__ import print_function

import sys
import time

import libpyivx as ivx

SECONDS = 3


def main():
    ivx.setup()
    devices = ivx.get_dev_info()
    if not devices:
        print("no instrument found")
        return 1
    serial = devices[0][0]
    ivx.set_output_constant(serial, 0, 1, 2.5)
    print("streaming from %s for %d seconds" % (serial, SECONDS))
    counts = [0] * SECONDS
    start = time.time()
    last = None
    for item in ivx.iterate_inputs(serial):
        second = int(time.time() - start)
        if second >= SECONDS:
            break
        counts[second] += 1
        last = item
    for k, n in enumerate(counts):
        print("second %d: %6d values" % (k + 1, n))
    print("average: %.0f values per second" % (sum(counts) / float(SECONDS)))
    ivx.cleanup()
    if last is None:
        print("the stream ended before any value arrived")
        return 1
    (av, ai), (bv, bi) = last
    print("last values: A %.3f V %.3f mA, B %.3f V %.3f mA" % (av, ai * 1000, bv, bi * 1000))
    return 0


if __name__ == "__main__":
    sys.exit(main())
