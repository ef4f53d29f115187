# Captures: their arrays and times, captures by duration, several instruments in one run
# (each with its own measurements, started on the same instant), the HERON's rate limit, an
# instrument that leaves mid-capture, and Ctrl-C during the wait.
import datetime
import time

import numpy as np

import ivx
import ivx._lib
from pkgtest import BusTest, V_STEP, interrupt_main, later


class Capture(BusTest):
    devices = ["wren load_a=1000", "wren load_a=2000", "heron load_a=1000"]

    def test_arrays_times_and_repr(self):
        inst = self.open(0)
        cap = inst.capture(seconds=0.01, rate=50000)
        self.assertEqual((len(cap), cap.rate), (500, 50000))
        self.assertEqual(cap.data.shape, (500, 2, 2))
        self.assertTrue(np.shares_memory(cap.voltage, cap.data))
        np.testing.assert_allclose(cap.time[:3], [0.0, 2e-5, 4e-5])
        self.assertEqual(repr(cap), "<ivx.Capture of WREN %r: 500 samples at 50000 samples "
                         "per second (0.01 s), from %s>"
                         % (self.serials[0], cap.start_time.strftime("%Y-%m-%dT%H:%M:%S.%fZ")))
        # The first sample was taken while the call ran.
        self.assertLess(abs((datetime.datetime.now(datetime.timezone.utc) -
                             cap.start_time).total_seconds()), 60)

    def test_two_instruments_in_one_run(self):
        one, two = self.open(0), self.open(1)
        for inst, volts in ((one, 1.0), (two, 2.0)):
            inst.a.mode = ivx.Mode.SVMI
            inst.a.constant(volts)
        # The WREN's start frame is the counter rounded up to its next 1024 boundary; in the
        # counter's first 1024 frames that is frame 0, which the instrument takes as "at
        # once". Start where the rounding gives a frame to wait for.
        ivx._lib.virtual_bus().ivxsim_set_frame(4000)
        caps = ivx.capture([one, two], seconds=0.05)
        self.assertEqual([c.serial for c in caps], self.serials[:2])
        self.assertNear(caps[0].voltage[0], 1.0, 2 * V_STEP, "first")
        self.assertNear(caps[1].voltage[0], 2.0, 2 * V_STEP, "second")
        self.assertNear(caps[1].current[0], 0.001, 2e-5, "second's current into 2 kOhm")
        starts = [v.stream_start_us() for v in self.virtual[:2]]
        self.assertLess(abs(starts[0] - starts[1]), 125.0, "start instants %r" % starts)
        with self.assertRaisesRegex(ValueError, "named twice"):
            ivx.capture([one, one], samples=10)
        with self.assertRaises(TypeError):
            ivx.capture(["not an instrument"], samples=10)

    def test_a_capture_beyond_memory_says_so(self):
        inst = self.open(0)
        for kwargs in ({"samples": 2 ** 40}, {"seconds": 1e9, "rate": 100000}):
            with self.assertRaisesRegex(ValueError, "capture of %d samples is too long for memory"
                                        % (kwargs.get("samples") or 10 ** 14)):
                inst.capture(**kwargs)
        self.assertEqual(len(inst.capture(samples=10)), 10)

    def test_a_capture_out_of_time_raises_timeout(self):
        inst = self.open(0)
        self.virtual[0].fault("silent")  # nothing comes back: the library's wait runs out
        with self.assertRaises(ivx.Timeout) as cm:
            inst.capture(samples=1000, timeout=0.5)
        self.assertIsInstance(cm.exception, TimeoutError)
        self.assertIn("capture of 1000 samples", str(cm.exception))

    def test_heron_rate(self):
        heron = self.open(2)
        lo, hi = heron.rate_range
        self.assertLessEqual(hi, 80000)
        with self.assertRaisesRegex(ValueError, "a HERON runs at"):
            heron.capture(samples=10, rate=100000)
        heron.a.mode = ivx.Mode.SVMI
        heron.a.constant(2.0)
        self.assertNear(heron.capture(samples=200, rate=hi).voltage[0][50:], 2.0, 0.01)
        # An open HERON runs in a WREN's capture too, so it bounds the rate, and the
        # default rate is the highest both run at.
        wren = self.open(0)
        with self.assertRaisesRegex(ValueError, "a HERON runs at .* it is open"):
            wren.capture(samples=10, rate=100000)
        self.assertEqual([c.rate for c in ivx.capture([wren, heron], samples=10)], [hi, hi])
        heron.close()
        self.assertEqual(wren.capture(samples=10).rate, 100000)

    def test_times_follow_the_rate_the_timer_makes(self):
        # A WREN asked for 700000 samples per second counts 68 ticks of its 48 MHz clock.
        inst = self.open(0)
        made = 48e6 / 68
        self.assertEqual(inst.actual_rate(700000), made)
        # A square of exactly 100 samples' period at that rate keeps its edges in place over
        # twenty periods; at the asked rate's period (99.2 samples) they would move 16.
        inst.a.mode = ivx.Mode.SVMI
        inst.a.wave("square", 1.0, 4.0, made / 100)
        cap = inst.capture(seconds=0.003, rate=700000)
        self.assertEqual((cap.rate, len(cap)), (made, round(0.003 * made)))
        np.testing.assert_allclose(cap.time[:3], np.arange(3) / made)
        periods = cap.voltage[0][:2000].reshape(20, 100)
        self.assertNear(periods[:, 5:45].ravel(), 4.0, 2 * V_STEP, "first halves")
        self.assertNear(periods[:, 55:95].ravel(), 1.0, 2 * V_STEP, "second halves")
        with inst.stream(rate=700000) as stream:
            block = next(stream)
        self.assertEqual((stream.rate, block.rate), (made, made))
        np.testing.assert_allclose(block.time[:2], [block.index / made, (block.index + 1) / made])

    def test_departure_mid_capture(self):
        inst = self.open(0)
        inst.a.mode = ivx.Mode.SVMI
        inst.a.constant(2.0)
        self.virtual[0].fault("depart_after=20")
        start = time.monotonic()
        with self.assertRaisesRegex(ivx.Disconnected, "left the bus"):
            inst.capture(seconds=60.0)
        self.assertLess(time.monotonic() - start, 30, "the capture ran on after the departure")
        self.assertFalse(inst.connected)
        for call in (lambda: inst.a.constant(1.0), lambda: inst.capture(samples=10),
                     lambda: inst.stream()):
            with self.assertRaises(ivx.Disconnected):
                call()
        self.assertIn("disconnected", repr(inst))
        inst.close()

    def test_ctrl_c_ends_the_wait(self):
        inst = self.open(0)
        inst.a.mode = ivx.Mode.SVMI
        inst.a.constant(2.0)
        t = later(0.3, interrupt_main)
        start = time.monotonic()
        with self.assertRaises(KeyboardInterrupt):
            inst.capture(seconds=60.0)
        self.assertLess(time.monotonic() - start, 30, "Ctrl-C waited for the capture")
        t.join()
        self.assertEqual(inst.a.mode, ivx.Mode.HI_Z)
        # The interrupted run was stopped: the next capture runs at once after it.
        start = time.monotonic()
        self.assertEqual(len(inst.capture(samples=10)), 10)
        self.assertLess(time.monotonic() - start, 30, "the interrupted capture ran on")
