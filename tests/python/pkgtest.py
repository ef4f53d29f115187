# Shared fixtures of the ivx package's tests: a base class that declares a fresh virtual bus
# for each test (new serial numbers, so no fault or setting carries over), the WREN's
# measurement steps for expected values, and Ctrl-C from a timer.
import itertools
import os
import signal
import threading
import time
import unittest

import ivx

_serials = itertools.count(1)

# What the WREN measures: values rounded to its 16-bit converters' codes.
V_STEP = 5.0 / 65535
I_STEP = 0.4 / 65535 * 1.25


def new_serial(tag="PKG"):
    return "%06d-%s" % (next(_serials), tag)  # unique from the first characters on


class BusTest(unittest.TestCase):
    """Each test gets the instruments of `devices` (descriptions without serial=), each with a
    new serial number in `self.serials`, as the process's virtual bus; `self.virtual` holds
    their handles on the bus. The bus runs `speedup` times real time."""

    devices = ["wren load_a=1000 load_b=1000"]
    speedup = 1

    def setUp(self):
        self.serials = [new_serial() for _ in self.devices]
        self.description = "; ".join(
            "%s serial=%s" % (d, s) for d, s in zip(self.devices, self.serials))
        ivx.scan(virtual=self.description)
        ivx.virtual.set_speedup(self.speedup)
        self.virtual = ivx.virtual.instruments()
        self.opened = []

    def tearDown(self):
        for inst in self.opened:
            inst.close()
        ivx.virtual.set_speedup(1)

    def open(self, k=0):
        inst = ivx.open(self.serials[k], virtual=self.description)
        self.opened.append(inst)
        return inst

    def assertNear(self, values, expected, tol, what=""):
        values = list(values) if hasattr(values, "__iter__") else [values]
        worst = max(abs(float(v) - expected) for v in values)
        if worst > tol:
            self.fail("%s: a value is %g off %g (tolerance %g)" % (what, worst, expected, tol))


def later(delay, fn, *args):
    """Runs fn(*args) on a thread after `delay` seconds; join() the returned thread."""
    def run():
        time.sleep(delay)
        fn(*args)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def interrupt_main():
    os.kill(os.getpid(), signal.SIGINT)
