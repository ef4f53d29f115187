# setup, get_dev_info and cleanup, alone and repeated, and how every per-device call finds
# its instrument by serial number.
import os
import subprocess
import sys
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


if __name__ == "__main__":
    unittest.main()
