# `ivx doctor` and the permission-denied path: an instrument whose open is refused for lack of
# access is named with the udev hint in the library's line, raised as ivx.PermissionDenied,
# and reported by `ivx doctor` and `ivx list`; and the checks' own pieces (the USB ids it looks
# for, the rule files it finds, the device nodes it derives from sysfs).
import os
import re
import tempfile
import unittest

import ivx
from clitest import ivx_here
from ivx import _lib
from ivx.cli import doctor

HERE = os.path.dirname(os.path.abspath(__file__))
USB_IDS_H = os.path.join(HERE, "..", "..", "library", "usb_ids.h")


class PermissionDeniedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Before the library's first scan: an instrument that refuses to be opened.
        bus = _lib.load_virtual_bus()
        cls.denied = bus.ivxsim_add(b"wren serial=DENIED-WREN")
        assert bus.ivxsim_fault(cls.denied, b"fail_open") == 0

    def test_reported_by_the_library_the_package_doctor_and_list(self):
        status, out, err = ivx_here("doctor")
        self.assertEqual(status, 1)
        self.assertIn("Error initializing device: permission denied (install the udev rule",
                      err)
        self.assertRegex(out, r"PROBLEM  USB device 3e72:5701 on bus \d+ address \d+: "
                              r"permission denied: install the udev rule")
        with self.assertRaises(ivx.PermissionDenied) as ctx:
            ivx.open()
        self.assertIn("udev rule", str(ctx.exception))
        status, out, err = ivx_here("list")
        self.assertEqual((status, out), (0, ""))
        self.assertIn("permission denied", err)


class PiecesTest(unittest.TestCase):
    def test_usb_ids_are_the_librarys(self):
        with open(USB_IDS_H) as f:
            ids = dict(re.findall(r"#define (\w+_(?:VENDOR|PRODUCT)_ID) (0x[0-9a-fA-F]+)",
                                  f.read()))
        pairs = {(int(ids[k], 16), int(ids[k.replace("VENDOR", "PRODUCT")], 16))
                 for k in ids if "VENDOR" in k}
        self.assertEqual(pairs, set(doctor.USB_IDS))

    def test_rule_files_and_device_nodes(self):
        with tempfile.TemporaryDirectory() as root:
            rules = os.path.join(root, "rules")
            os.mkdir(rules)
            for name, text in (("60-libivx.rules", 'ATTR{idVendor}=="3e72"'),
                               ("70-other.rules", 'ATTR{idVendor}=="1234"')):
                with open(os.path.join(rules, name), "w") as f:
                    f.write(text)
            self.assertEqual(doctor.rule_files((rules,)),
                             [os.path.join(rules, "60-libivx.rules")])
            # The fix names the rule of this build (the library the tests run on).
            self.assertTrue(doctor.installed_rule().endswith("/packaging/60-libivx.rules"))
            sysfs = os.path.join(root, "sys")
            for dev, vid, pid, bus, num in (("1-2", "3e71", "4e01", 1, 7),
                                            ("1-3", "1d6b", "0002", 1, 1),
                                            ("3-1", "3e73", "5702", 3, 12)):
                os.makedirs(os.path.join(sysfs, dev))
                for name, value in (("idVendor", vid), ("idProduct", pid),
                                    ("busnum", bus), ("devnum", num)):
                    with open(os.path.join(sysfs, dev, name), "w") as f:
                        f.write("%s\n" % value)
            self.assertEqual(doctor.usb_nodes(sysfs), [
                (0x3e71, 0x4e01, "/dev/bus/usb/001/007"),
                (0x3e73, 0x5702, "/dev/bus/usb/003/012")])


if __name__ == "__main__":
    unittest.main()
