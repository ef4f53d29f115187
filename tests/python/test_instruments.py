# Finding and opening instruments on the virtual bus: the listing and identity texts, serial
# numbers and unique prefixes, what open() says when nothing or several match, the bus that
# one description declares, and the package's own version texts.
import inspect
import time

import ivx
from pkgtest import BusTest, interrupt_main, later


class Discovery(BusTest):
    devices = ["wren fw=2.06 hw=F", "heron fw=1.2 hw=1"]

    def test_scan_lists_identity(self):
        found = {i.serial: i for i in ivx.scan(virtual=self.description)}
        self.assertEqual(found[self.serials[0]],
                         ivx.InstrumentInfo(self.serials[0], "WREN", "2.06", "F"))
        self.assertEqual(found[self.serials[1]],
                         ivx.InstrumentInfo(self.serials[1], "HERON", "1.2", "1"))

    def test_open_by_serial_and_prefix(self):
        with ivx.open(self.serials[1]) as inst:
            self.assertEqual((inst.serial, inst.model, inst.firmware, inst.hardware),
                             (self.serials[1], "HERON", "1.2", "1"))
            self.assertIn("HERON %r" % self.serials[1], repr(inst))
            self.assertIn("open", repr(inst))
        self.assertTrue(inst.closed)
        self.assertIn("closed", repr(inst))
        with ivx.open(self.serials[0][:6]) as inst:  # a prefix only this one has
            self.assertEqual(inst.serial, self.serials[0])

    def test_open_failures(self):
        common = self.serials[0][:4]  # both serials start so
        cases = [
            (None, ValueError, "2 instruments are connected"),
            (common, ValueError, "ambiguous"),
            ("NOSUCH", ivx.NotFound, "no instrument with serial 'NOSUCH'"),
            (42, TypeError, "serial must be a text"),
        ]
        for serial, exc, text in cases:
            with self.subTest(serial=serial):
                with self.assertRaises(exc) as cm:
                    ivx.open(serial)
                self.assertIn(text, str(cm.exception))
        self.assertTrue(issubclass(ivx.NotFound, ivx.Error))

    def test_open_twice_and_after_close(self):
        inst = self.open(0)
        with self.assertRaisesRegex(ivx.Error, "already open"):
            ivx.open(self.serials[0])
        inst.close()
        inst.close()  # twice: nothing
        with self.assertRaisesRegex(ivx.Error, "is closed"):
            inst.capture(samples=10)
        self.open(0)  # opens again


    def test_the_live_panels_fixed_axes_span_what_the_channels_can_force(self):
        from ivx.cli.live import fixed_axes
        wren, heron = self.open(0), self.open(1)
        self.assertEqual(fixed_axes(wren), {"v": [0.0, 5.0], "i": [-0.2, 0.2]})
        heron.current_limit = 400
        self.assertAlmostEqual(fixed_axes(heron)["i"][1], 1.25 / 3.15)

    def test_settings_and_raw_requests(self):
        wren, heron = self.open(0), self.open(1)
        self.assertEqual(wren.rate_range[1], 1000000)
        self.assertEqual((wren.current_limits, heron.current_limits), ((), (200, 400, 2000)))
        # The HERON's current range follows its limit: at 400 mA it reaches what its 12-bit
        # code does at the current gain (1.25 / 3.15 A).
        heron.a.mode = ivx.Mode.SIMV
        self.assertEqual(heron.a.value_range(), (-0.2, 0.2))
        with self.assertRaisesRegex(ValueError, "0.3 A is out of range .* -0.2 to 0.2 A"):
            heron.a.constant(0.3)
        heron.current_limit = 400
        self.assertEqual(heron.current_limit, 400)
        self.assertAlmostEqual(heron.a.value_range()[1], 1.25 / 3.15)
        heron.a.constant(0.3)
        self.assertEqual(wren.a.value_range(ivx.Mode.SVMI), (0.0, 5.0))
        with self.assertRaisesRegex(ValueError, "SVMI and SIMV"):
            wren.a.value_range(ivx.Mode.HI_Z)
        for bad in (300, True, "200", -1):
            with self.assertRaisesRegex(ValueError, "200, 400 or 2000 mA, not"):
                heron.current_limit = bad
        with self.assertRaisesRegex(ivx.Error, "IVX_ERROR_NOT_SUPPORTED"):
            wren.current_limit = 400
        heron.current_limit = 200
        # Device to host: the reply (the firmware text, index 1); host to device: b"".
        self.assertEqual(wren.ctrl_transfer(0xC0, 0x00, 0, 1, 5), b"2.06\x00")
        self.assertEqual(wren.ctrl_transfer(0x40, 0x59, 0, 0, b"\x01"), b"")
        self.virtual[0].fault("stall=0x59")
        with self.assertRaisesRegex(ivx.Error, "control request 59 on WREN .*IVX_ERROR_PIPE"):
            wren.ctrl_transfer(0x40, 0x59)

    def test_ctrl_c_during_a_control_request(self):
        wren = self.open(0)
        self.virtual[0].fault("silent")  # the request is never answered
        later(0.3, interrupt_main)
        start = time.monotonic()
        with self.assertRaises(KeyboardInterrupt):
            wren.ctrl_transfer(0xC0, 0x00, 0, 1, 5, timeout=120)
        self.assertLess(time.monotonic() - start, 60, "Ctrl-C waited for the time-out")
        self.virtual[0].unplug()  # ends the request left waiting
        with self.assertRaises(ivx.Disconnected):
            wren.ctrl_transfer(0xC0, 0x00, 0, 1, 5)


class VirtualBus(BusTest):
    devices = ["wren"]

    def test_same_description_same_instruments(self):
        before = ivx.virtual.instruments()
        with ivx.open(virtual=self.description) as inst:
            # Two instruments of one bus: the same description again adds nothing.
            self.assertEqual(ivx.virtual.instruments(), before)
            self.assertEqual([i.serial for i in ivx.scan(virtual=self.description)],
                             [inst.serial])
            with self.assertRaisesRegex(ValueError, "instruments open"):
                ivx.scan(virtual="heron")
        # With nothing open a new description replaces the bus.
        other = ivx.scan(virtual="heron serial=REPLACED")
        self.assertEqual([(i.serial, i.model) for i in other], [("REPLACED", "HERON")])

    def test_bad_descriptions(self):
        with self.assertRaisesRegex(ValueError, "'toaster' cannot be parsed"):
            ivx.scan(virtual="wren; toaster")
        with self.assertRaises(TypeError):
            ivx.scan(virtual=["wren"])

    def test_nothing_connected(self):
        with self.assertRaisesRegex(ivx.NotFound, "no instrument is connected"):
            ivx.open(virtual="")


class Surface(BusTest):
    def test_versions(self):
        self.assertRegex(ivx.__version__, r"^\d+\.\d+\.\d+$")
        self.assertRegex(ivx.library_version(), r"^\d+\.\d+\.\d+")

    def test_help_shows_docstrings_and_type_hints(self):
        lacking = []

        def check(name, fn):
            if not inspect.getdoc(fn):
                lacking.append(name + ": no docstring")
            sig = inspect.signature(fn)
            named = [p for p in list(sig.parameters.values())[1 if "." in name else 0:]
                     if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
            if sig.return_annotation is sig.empty or any(p.annotation is p.empty
                                                         for p in named):
                lacking.append(name + ": no type hints")

        classes = [ivx.virtual.VirtualInstrument]
        for name in ivx.__all__:
            obj = getattr(ivx, name)
            if inspect.isfunction(obj):
                check(name, obj)
            elif inspect.isclass(obj) and not issubclass(obj, BaseException):
                classes.append(obj)
            elif inspect.isclass(obj) and not inspect.getdoc(obj):
                lacking.append(name + ": no docstring")
        for fn in (ivx.virtual.declare, ivx.virtual.plug, ivx.virtual.instruments,
                   ivx.virtual.set_speedup):
            check("virtual." + fn.__name__, fn)
        for cls in classes:
            if not inspect.getdoc(cls):
                lacking.append(cls.__name__ + ": no docstring")
            for attr, value in vars(cls).items():
                if attr.startswith("_"):
                    continue
                if isinstance(value, property):
                    check(cls.__name__ + "." + attr, value.fget)
                elif inspect.isfunction(value):
                    check(cls.__name__ + "." + attr, value)
        self.assertEqual(lacking, [])
