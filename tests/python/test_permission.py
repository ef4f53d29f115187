# An instrument this user may not open: ivx.open() says so with ivx.PermissionDenied, naming
# the USB device, instead of reporting that nothing is connected. Its own process: the
# refusal is set up before the package's context first lists the bus.
import unittest

import ivx
import ivx._context


class Permission(unittest.TestCase):
    def test_denied_instrument(self):
        ivx.virtual.declare("wren serial=DENIED")
        ivx.virtual.instruments()[0].fault("fail_open")
        self.assertEqual(ivx.scan(), [])
        ctx = ivx._context.get()
        if ctx.lib.ivx_unopened_count(ctx.handle) == ivx.errors.NOT_SUPPORTED:
            self.skipTest("this libivx does not list the instruments it could not open")
        for serial in (None, "DENIED"):
            with self.subTest(serial=serial):
                with self.assertRaises(ivx.PermissionDenied) as cm:
                    ivx.open(serial)
                self.assertRegex(str(cm.exception), r"may not open it \(USB id [0-9a-f]{4}:"
                                 r"[0-9a-f]{4} on bus \d+ address \d+\): install the udev rule")
                self.assertIsInstance(cm.exception, PermissionError)
