#!/usr/bin/env python
# Lists the instruments on the bus with their channels, signals and version texts: the first
# script to run. Works with Python 2.7 and 3, on real hardware or on the virtual bus.
from __future__ import print_function

import sys

import libpyivx as ivx


def version_text(serial, index):
    """The hardware (index 0) or firmware (index 1) version text, read by a control request."""
    buf = bytearray(32)
    try:
        n = ivx.ctrl_transfer(serial, 0xC0, 0x00, 0, index, buf, 32, 100)
    except IOError as e:
        return "unreadable (%s)" % e
    return bytes(buf[:n]).split(b"\0")[0].decode("ascii", "replace")


def main():
    ivx.setup()
    devices = ivx.get_dev_info()
    if not devices:
        print("no instrument found")
        return 1
    print("%d instrument(s):" % len(devices))
    for serial, channels in devices:
        print()
        print("serial number  %s" % serial)
        print("hardware       %s" % version_text(serial, 0))
        print("firmware       %s" % version_text(serial, 1))
        for label in sorted(channels):
            print("channel %s      %s" % (label, ", ".join(channels[label])))
    ivx.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
