# setup, get_dev_info and cleanup, alone and repeated, how every per-device call finds its
# instrument by serial number, and leaving the interpreter while threads are inside the module.
import os
import subprocess
import sys
import time
import unittest

import libpyivx as ivx
from ivxtest import BusTest, add, ctrl_log, new_serial, setup, sim

LISTED = {"A": ["Voltage", "Current"], "B": ["Voltage", "Current"]}
# set_mode(chan, SVMI) as the WREN sends it: pset 0, then mode 1.
SVMI_REQUESTS = [(0x40, 0x59, 0, 0, 0), (0x40, 0x53, 0, 1, 0),
                 (0x40, 0x59, 1, 0, 0), (0x40, 0x53, 1, 1, 0)]


class NoInstrument(BusTest):
    devices = []

    def test_empty_bus(self):
        self.assertIs(setup(), True)
        self.assertEqual(ivx.get_dev_info(), [])
        self.assertEqual(ivx.cleanup(), 0)


class OneSession(unittest.TestCase):
    def test_setup_twice_creates_one_session(self):
        env = dict(os.environ, IVXSIM_DEVICES="wren")
        p = subprocess.Popen([sys.executable, "-c",
                              "import libpyivx as m; a = m.setup(); b = m.setup(); print(a and b)"],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = p.communicate()
        self.assertEqual(out.split(), [b"True"])
        # The session announces its hotplug registration once, when it is created.
        self.assertEqual(err.count(b"Using libusb hotplug"), 1, err)


    def test_setup_when_libusb_cannot_start(self):
        # The module stays alive: setup() says False, and a later setup() starts the session.
        env = dict(os.environ, IVXSIM_DEVICES="wren")
        script = ("import ctypes, libpyivx as m\n"
                  "ctypes.CDLL('libusb-1.0.so.0').ivxsim_fail_init(-11)\n"
                  "a = m.setup(); b = m.setup()\n"
                  "print('%s %s %d' % (a, b, len(m.get_dev_info())))")
        p = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        out, err = p.communicate()
        self.assertEqual(out.split(), [b"False", b"True", b"1"], err)
        self.assertIn(b"libusb init failed: -11", err)


class Listing(BusTest):
    devices = ["wren", "wren fw=023314a*", "heron"]

    def test_lists_every_instrument_once_and_switches_it_to_svmi(self):
        expected = sorted((s, LISTED) for s in self.serials)
        self.assertEqual(sorted(self.listing), expected)
        for serial, chans in self.listing:
            self.assertIs(type(serial), str)
            self.assertTrue(all(type(k) is str for k in chans))
        for dev_id in self.ids:
            sim.ivxsim_clear_log(dev_id)
        # Ignored arguments; a second listing adds nobody twice and sets SVMI again.
        self.assertEqual(sorted(ivx.get_dev_info("ignored", 3)), expected)
        for dev_id in self.ids[:2]:  # the WRENs; the HERON has requests of its own
            self.assertEqual(ctrl_log(dev_id), SVMI_REQUESTS)

    def test_setup_twice_keeps_one_session_and_rescans(self):
        self.assertIs(ivx.setup(1, 2), True)
        # The rescan released the listed devices: they must be listed again to be found.
        self.assertRaisesMessage(ValueError, "device not found", ivx.set_mode, self.serial, 0, 1)
        extra = new_serial()
        self.ids.append(add("wren serial=" + extra))
        self.assertIs(setup(), True)
        self.assertEqual(sorted(s for s, _ in ivx.get_dev_info()), sorted(self.serials + [extra]))

    def test_cleanup_leaves_the_module_usable(self):
        self.assertEqual(ivx.cleanup(), 0)
        self.assertEqual(ivx.cleanup("ignored"), 0)
        self.assertEqual(sorted(ivx.get_dev_info()), sorted((s, LISTED) for s in self.serials))
        self.svmi(0, 1.0)
        self.assertEqual(len(ivx.get_inputs(self.serial, 0, 10)), 10)


class SerialLookup(BusTest):
    def test_lookup_errors(self):
        cases = [
            (self.serial[:30], "invalid device serial number"),
            (self.serial + "0", "invalid device serial number"),
            ("", "invalid device serial number"),
            ("Y" * 31, "device not found"),
        ]
        for serial, message in cases:
            for fn, args in [(ivx.set_mode, (serial, 0, 1)),
                             (ivx.get_inputs, (serial, 0, 10)),
                             (ivx.iterate_inputs, (serial,)),
                             (ivx.ctrl_transfer, (serial, 0x40, 0xCC, 0, 0, "0", 0, 100))]:
                with self.assertRaises(ValueError) as cm:
                    fn(*args)
                self.assertEqual(str(cm.exception), message, (fn.__name__, serial))

    def test_listed_instruments_only(self):
        serial = new_serial()
        self.ids.append(add("wren serial=" + serial))
        setup()
        # Scanned and available, but not in the run set until get_dev_info.
        self.assertRaisesMessage(ValueError, "device not found", ivx.get_inputs, serial, 0, 10)
        ivx.get_dev_info()
        ivx.set_mode(serial, 0, 1)

    def test_long_serial_is_found_by_its_first_31_characters(self):
        serial = new_serial()
        self.ids.append(add("wren serial=%sEXTRA" % serial))
        setup()
        self.assertIn(serial, [s for s, _ in ivx.get_dev_info()])
        ivx.set_mode(serial, 0, 1)


# Leaves the interpreter while the main thread streams, or while daemon threads keep calling
# into the module: each such thread is inside a call, or waiting to enter one, at the exit.
EXIT_SCRIPT = r"""
import sys, threading, time
import libpyivx as ivx
ivx.setup()
serial = ivx.get_dev_info()[0][0]
ivx.set_mode(serial, 0, 1)
calls = {
    "constant": lambda: ivx.set_output_constant(serial, 0, 1, 1.0),
    "buffer": lambda: ivx.set_output_buffer([1.0] * 1000, serial, 0, 0, 1),
    "ctrl": lambda: ivx.ctrl_transfer(serial, 0xC0, 0x00, 0, 1, bytearray(32), 32, 100),
    "capture": lambda: ivx.get_inputs(serial, 0, 1000),
    "long-capture": lambda: ivx.get_inputs(serial, 0, 10 ** 6),
    "stream": lambda: [None for _ in ivx.iterate_inputs(serial)],
}
how = sys.argv[1]
# Two threads that call into the module back to back release and take the interpreter lock
# again at once; with the default switch interval the main thread could wait a minute for it.
if hasattr(sys, "setswitchinterval"):
    sys.setswitchinterval(1e-4)
if how == "main-stream":
    it = ivx.iterate_inputs(serial)
    next(it)
else:
    # Each thread counts its calls as it begins and ends them.
    begun, ended = [], []
    def work():
        while True:
            begun.append(1)
            calls[how]()
            ended.append(1)
    for _ in range(2):
        t = threading.Thread(target=work)
        t.daemon = True
        t.start()
    # Leave once both threads are in their loops: back for a second call each (streams end
    # each other's) or, for the long capture, inside it while the instrument streams.
    import ctypes
    bus = ctypes.CDLL("libusb-1.0.so.0")
    bus.ivxsim_counter.argtypes = [ctypes.c_int, ctypes.c_char_p]
    bus.ivxsim_counter.restype = ctypes.c_long
    lasting = how == "long-capture"
    deadline = time.time() + 20
    while not (len(begun) >= 2 and bus.ivxsim_counter(1, b"in_samples") > 0 if lasting
               else len(begun) >= 4 and len(ended) >= 2):
        if time.time() > deadline:
            sys.exit("the threads did not get under way")
        time.sleep(0.005)
print("leaving")
"""


class Exit(unittest.TestCase):
    def test_leaving_the_interpreter_while_calls_are_under_way(self):
        env = dict(os.environ)
        env["IVXSIM_DEVICES"] = "wren serial=%s load_a=1000" % new_serial()
        hows = ["main-stream", "constant", "buffer", "ctrl", "capture", "long-capture", "stream"]
        runs = [(how, time.time(), subprocess.Popen(
                    [sys.executable, "-c", EXIT_SCRIPT, how], env=env,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE))
                for how in hows for _ in range(3)]
        failed = []
        for how, start, p in runs:
            out, err = p.communicate()
            if p.returncode != 0 or b"leaving" not in out.splitlines() or b"terminate" in err:
                failed.append((how, p.returncode, err[-300:]))
            self.assertLess(time.time() - start, 30.0, how)
        self.assertEqual(failed, [])


if __name__ == "__main__":
    unittest.main()
