#!/usr/bin/env python
# The iterator soak: streams a virtual WREN at 100000 samples per second through libpyivx's
# iterator for a given time, checks every item's sample index and counts what the instrument
# measured against what arrived, and prints samples, gaps, losses and resident memory as it
# goes. Run by scripts/soak.sh (not part of the test suite); exits 1 on any loss or gap.
from __future__ import print_function

import ctypes
import sys
import threading
import time

import libpyivx as ivx

PERIOD = 4096      # channel A plays a falling sawtooth over this many samples: its voltage
STEP = 5.0 / PERIOD  # tells each item's sample index modulo the period
REPORT_S = 300


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 1e6


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3600.0
    report_s = float(sys.argv[2]) if len(sys.argv) > 2 else REPORT_S
    sim = ctypes.CDLL("libusb-1.0.so.0")
    sim.ivxsim_counter.argtypes = [ctypes.c_int, ctypes.c_char_p]
    sim.ivxsim_counter.restype = ctypes.c_long
    sim.ivxsim_add.argtypes = [ctypes.c_char_p]
    dev_id = sim.ivxsim_add(b"wren serial=SOAK-0000000000000000000000000001 load_a=1000 load_b=1000")

    ivx.setup()
    serial = ivx.get_dev_info()[0][0]
    ivx.set_mode(serial, 0, 1)
    ivx.set_mode(serial, 1, 1)
    ivx.set_output_wave(serial, 0, 1, 2, 0.0, 5.0, float(PERIOD), 0.0, 0.0)
    ivx.set_output_constant(serial, 1, 1, 2.5)

    # cleanup() from a timer ends the stream: the loop then takes what is queued and stops,
    # so the count at the end is exact.
    timer = threading.Timer(seconds, ivx.cleanup)
    timer.daemon = True
    rss_before = resident_mb()
    rss_start = None  # once the stream has run for its first report interval's first seconds
    print("soak: %.0f s at 100000 samples per second through the iterator; rss %.1f MB"
          % (seconds, rss_before))
    sys.stdout.flush()
    start = time.time()
    next_report = start + report_s
    received = 0
    gaps = 0
    missing = 0
    expected = None
    timer.start()
    for (av, _), _ in ivx.iterate_inputs(serial):
        index = int(round((5.0 - av) / STEP)) % PERIOD
        if expected is not None and index != expected:
            gaps += 1
            missing += (index - expected) % PERIOD
        expected = (index + 1) % PERIOD
        received += 1
        if rss_start is None and received == 200000:
            rss_start = resident_mb()
            print("soak: rss %.1f MB after the first 2 s" % rss_start)
            sys.stdout.flush()
        if received & 0x3FFF == 0 and time.time() >= next_report:
            measured = sim.ivxsim_counter(dev_id, b"in_samples")
            print("soak: %6.0f s  samples %d  measured %d  behind %d  gaps %d  rss %.1f MB"
                  % (time.time() - start, received, measured, measured - received, gaps,
                     resident_mb()))
            sys.stdout.flush()
            next_report += report_s
    elapsed = time.time() - start
    measured = sim.ivxsim_counter(dev_id, b"in_samples")
    lost = measured - received
    rss_end = resident_mb()
    print("soak: done after %.0f s: samples %d, measured %d, lost %d, gaps %d (%d samples "
          "skipped), %.0f samples per second, rss %.1f MB after 2 s, %.1f MB at the end"
          % (elapsed, received, measured, lost, gaps, missing, received / elapsed,
             rss_start or rss_before, rss_end))
    return 0 if lost == 0 and gaps == 0 and received > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
