# Shared fixtures of the libpyivx tests (Python 2.7 and 3): the virtual instrument bus's
# control API through ctypes, and a base class that puts fresh virtual instruments on the bus
# for each test and lists them, with helpers for expected values and the request log.
import ctypes
import itertools
import os
import signal
import threading
import time
import unittest

import libpyivx as ivx

# The module has loaded the virtual libusb-1.0; this is the same library.
sim = ctypes.CDLL("libusb-1.0.so.0")
sim.ivxsim_add.argtypes = [ctypes.c_char_p]
sim.ivxsim_remove.argtypes = [ctypes.c_int]
sim.ivxsim_set.argtypes = [ctypes.c_int, ctypes.c_char_p]
sim.ivxsim_fault.argtypes = [ctypes.c_int, ctypes.c_char_p]
sim.ivxsim_set_speedup.argtypes = [ctypes.c_double]
sim.ivxsim_set_speedup.restype = None
sim.ivxsim_log.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
sim.ivxsim_log.restype = ctypes.c_size_t
sim.ivxsim_clear_log.argtypes = [ctypes.c_int]
sim.ivxsim_clear_log.restype = None
sim.ivxsim_counter.argtypes = [ctypes.c_int, ctypes.c_char_p]
sim.ivxsim_counter.restype = ctypes.c_long

_serials = itertools.count(1)
_session_started = [False]


def _b(text):
    return text.encode("ascii")


def new_serial():
    """A serial number of exactly 31 characters, different for every instrument of a run."""
    return "PYIVX-%025d" % next(_serials)


def log(dev_id):
    size = sim.ivxsim_log(dev_id, None, 0)
    buf = ctypes.create_string_buffer(size + 1)
    sim.ivxsim_log(dev_id, buf, size + 1)
    return buf.value.decode("ascii").splitlines()


def ctrl_log(dev_id):
    """The control requests of the instrument's log as (type, request, value, index, length)."""
    out = []
    for line in log(dev_id):
        f = line.split()
        if f and f[0] == "ctrl":
            out.append((int(f[1], 16), int(f[2], 16), int(f[3], 16), int(f[4], 16), int(f[5])))
    return out


def counter(dev_id, name):
    return sim.ivxsim_counter(dev_id, _b(name))


def fault(dev_id, words):
    assert sim.ivxsim_fault(dev_id, _b(words)) == 0, words


def add(description):
    """Puts an instrument on the bus; once a session follows hotplug, waits until it has probed
    the arrival, so that a rescan never races with it."""
    dev_id = sim.ivxsim_add(_b(description))
    assert dev_id > 0, description
    if _session_started[0]:
        deadline = time.time() + 5
        while not any(l.startswith("ctrl c0 00 0000 0001") for l in log(dev_id)):
            assert time.time() < deadline, "arrival of %r was not probed" % description
            time.sleep(0.005)
    return dev_id


def setup():
    r = ivx.setup()
    _session_started[0] = True
    return r


# What the WREN measures: the output is cut to its 16-bit code, the measurement is the load
# model's value rounded to the nearest code of the measuring converter.
V_STEP = 5.0 / 65535
I_STEP = 0.4 / 65535 * 1.25
# Forcing a current, the output code's step is 1 / (1.6 * 65536) A: about 10 mV on 1 kOhm.
SIMV_VTOL = 0.01
SIMV_ITOL = 1.2e-5


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def near(a, b, tol):
    return abs(a - b) <= tol


class BusTest(unittest.TestCase):
    """Each test gets fresh instruments (one description per entry of `devices`, each given a new
    serial number), a rescanned session and the listing. The bus runs `speedup` times faster
    than real time; unpaced (0), IN transfers could complete before the OUT data of the same
    instants exists, and then measure the previous output."""

    devices = ["wren load_a=1000 load_b=1000"]
    speedup = 20

    def setUp(self):
        sim.ivxsim_set_speedup(self.speedup)
        self.serials = [new_serial() for _ in self.devices]
        self.ids = [add("%s serial=%s" % (description, s))
                    for description, s in zip(self.devices, self.serials)]
        self.assertTrue(setup())
        self.listing = ivx.get_dev_info()
        self.serial = self.serials[0] if self.serials else None
        self.dev = self.ids[0] if self.ids else None

    def tearDown(self):
        ivx.cleanup()
        for dev_id in self.ids:
            sim.ivxsim_remove(dev_id)
        setup()
        sim.ivxsim_set_speedup(1)

    # --- helpers ---

    def svmi(self, chan, volts, serial=None):
        """Channel `chan` forces `volts`; the mode is set again because a run ends in DISABLED."""
        serial = serial or self.serial
        ivx.set_mode(serial, chan, 1)
        ivx.set_output_constant(serial, chan, 1, volts)

    def assertAllNear(self, samples, n, v, i, msg=None, vtol=2 * V_STEP, itol=2 * I_STEP):
        """All n samples are (v, i) within the tolerances, and exactly n came."""
        self.assertGreater(n, 0, "a check of no values checks nothing")
        self.assertEqual(len(samples), n, msg)
        for k, (sv, si) in enumerate(samples):
            if not (near(sv, v, vtol) and near(si, i, itol)):
                self.fail("sample %d is (%r, %r), expected (%r, %r) %s" % (k, sv, si, v, i, msg or ""))

    def assertValuesNear(self, got, expected, tol, msg=None):
        """got has as many values as expected, each within tol of its counterpart."""
        self.assertEqual(len(got), len(expected), msg)
        bad = [(k, g, e) for k, (g, e) in enumerate(zip(got, expected)) if not near(g, e, tol)]
        self.assertEqual(bad[:3], [], msg)

    def assertRaisesMessage(self, exc, message, fn, *args):
        with self.assertRaises(exc) as cm:
            fn(*args)
        self.assertEqual(str(cm.exception), message)


def wait_for(condition, what, bound=10.0):
    """Waits until condition() holds; fails the test after `bound` seconds."""
    deadline = time.time() + bound
    while not condition():
        if time.time() > deadline:
            raise AssertionError("no %s within %g s" % (what, bound))
        time.sleep(0.002)


def once(condition, fn, *args):
    """Runs fn(*args) on a Python thread as soon as condition() holds (within 10 s, or not at
    all); join() the returned thread."""
    def run():
        deadline = time.time() + 10
        while not condition():
            if time.time() > deadline:
                return
            time.sleep(0.002)
        fn(*args)
    t = threading.Thread(target=run)
    t.daemon = True
    t.start()
    return t


def later(delay, fn, *args):
    """Runs fn(*args) on a Python thread after `delay` seconds; join() the returned thread."""
    def run():
        time.sleep(delay)
        fn(*args)
    t = threading.Thread(target=run)
    t.daemon = True
    t.start()
    return t


def interrupt_main():
    os.kill(os.getpid(), signal.SIGINT)
