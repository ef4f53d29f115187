# Channels and outputs on a virtual WREN with 1 kOhm loads: what each mode forces and
# measures against the load model, every waveform's shape and frequency, arbitrary values,
# the range and type checks, and when the outputs switch off (leaving `with`, a failure)
# or hold (between captures).
import numpy as np

import ivx
from pkgtest import BusTest, I_STEP, V_STEP

R = 1000.0
RATE = 100000


class Outputs(BusTest):
    def test_modes_against_the_load_model(self):
        inst = self.open()
        inst.a.mode = ivx.Mode.SVMI
        inst.a.constant(2.5)
        inst.b.mode = ivx.Mode.SIMV
        inst.b.constant(0.002)
        cap = inst.capture(samples=2000, rate=RATE)
        self.assertEqual(cap.voltage.shape, (2, 2000))
        self.assertEqual(cap.voltage.dtype, np.float32)
        self.assertNear(cap.voltage[0], 2.5, 2 * V_STEP, "A voltage")
        self.assertNear(cap.current[0], 2.5 / R, 2 * I_STEP, "A current")
        self.assertNear(cap.voltage[1], 0.002 * R, 0.01, "B voltage")
        self.assertNear(cap.current[1], 0.002, 1.2e-5, "B current")
        self.assertEqual(inst.a.mode, ivx.Mode.SVMI)
        self.assertIn("SVMI, constant 2.5 V", repr(inst.a))

    def test_waveform_shapes(self):
        inst = self.open()
        inst.a.mode = ivx.Mode.SVMI
        # kind, extra arguments, the first samples expected (low 1 V, high 3 V, period 100).
        cases = [
            ("sine", {}, [2.0, 2.0 + np.sin(2 * np.pi / 100)]),
            ("square", {"duty": 0.25}, [3.0] * 25 + [1.0]),
            ("sawtooth", {}, [1.0, 1.02]),
            ("stairstep", {}, [1.0] * 10 + [1.2]),
            ("triangle", {}, [1.0, 1.04]),
        ]
        for kind, extra, first in cases:
            with self.subTest(kind=kind):
                inst.a.wave(kind, low=1.0, high=3.0, frequency=1000.0, **extra)
                v = inst.capture(samples=1000, rate=RATE).voltage[0]
                np.testing.assert_allclose(v[:len(first)], first, atol=3 * V_STEP)
                self.assertNear([v.min(), v.max()], 2.0, 1.0 + 3 * V_STEP, kind)
                spectrum = np.abs(np.fft.rfft(v - v.mean()))
                self.assertEqual(np.argmax(spectrum) * RATE / len(v), 1000.0, kind)
        # A phase in seconds: a quarter period later the sine is at its top.
        inst.a.wave("sine", 1.0, 3.0, 1000.0, phase=0.00025)
        self.assertNear(inst.capture(samples=1, rate=RATE).voltage[0], 3.0, 3 * V_STEP)
        with self.assertRaisesRegex(ValueError, "needs at least 2000 samples per second"):
            inst.capture(samples=10, rate=1500)

    def test_arbitrary_values(self):
        inst = self.open()
        inst.a.mode = ivx.Mode.SVMI
        inst.a.arbitrary([0.5, 1.5, 2.5])
        np.testing.assert_allclose(inst.capture(samples=7, rate=RATE).voltage[0],
                                   [0.5, 1.5, 2.5] * 2 + [0.5], atol=2 * V_STEP)
        # Each capture plays them from the start; without repeat the last one holds.
        inst.a.arbitrary(np.array([4.0, 3.0]), repeat=False)
        np.testing.assert_allclose(inst.capture(samples=5, rate=RATE).voltage[0],
                                   [4.0, 3.0, 3.0, 3.0, 3.0], atol=2 * V_STEP)

    def test_range_and_type_errors(self):
        inst = self.open()
        a = inst.a
        with self.assertRaisesRegex(ValueError, "channel A is in HI_Z"):
            a.constant(1.0)
        a.mode = ivx.Mode.SVMI
        a.constant(1.0)
        cases = [
            (lambda: a.constant(9.0), ValueError, "9 V is out of range .* 0 to 5 V"),
            (lambda: a.constant(-0.1), ValueError, "out of range"),
            (lambda: a.constant(float("nan")), ValueError, "finite"),
            (lambda: a.constant("1"), TypeError, "must be a number"),
            (lambda: a.constant(True), TypeError, "must be a number"),
            (lambda: a.wave("cosine", 0, 1, 10), ValueError, "unknown waveform 'cosine'"),
            (lambda: a.wave(4, 0, 1, 10), TypeError, "kind"),
            (lambda: a.wave("sine", 3, 1, 10), ValueError, "low .* is above high"),
            (lambda: a.wave("sine", 0, 6, 10), ValueError, "high 6 V is out of range"),
            (lambda: a.wave("sine", 0, 1, 0), ValueError, "frequency"),
            (lambda: a.wave("square", 0, 1, 10, duty=1.5), ValueError, "duty"),
            (lambda: a.arbitrary([]), ValueError, "empty"),
            (lambda: a.arbitrary([[1.0, 2.0]]), ValueError, "one-dimensional"),
            (lambda: a.arbitrary(["x"]), TypeError, "numbers"),
            (lambda: a.arbitrary([1.0, 7.0]), ValueError, r"values\[1\] 7 V is out of range"),
            (lambda: setattr(a, "mode", 3), ValueError, "unknown mode"),
            (lambda: setattr(a, "mode", 1.0), TypeError, "ivx.Mode"),
            (lambda: inst.capture(samples=0), ValueError, "at least one sample"),
            (lambda: inst.capture(samples=1.5), TypeError, "integer"),
            (lambda: inst.capture(samples=10, seconds=1.0), TypeError, "either"),
            (lambda: inst.capture(samples=10, rate=2e6), ValueError, "samples per second"),
        ]
        for call, exc, pattern in cases:
            with self.subTest(pattern=pattern):
                with self.assertRaisesRegex(exc, pattern):
                    call()
        a.mode = ivx.Mode.SIMV
        with self.assertRaisesRegex(ValueError, "0.3 A is out of range .* -0.2 to 0.2 A"):
            a.constant(0.3)
        # Nothing refused reached the instrument: the voltage source still holds 1 V.
        a.mode = ivx.Mode.SVMI
        self.assertNear(inst.capture(samples=100).voltage[0], 1.0, 2 * V_STEP)

    def test_outputs_hold_between_captures_and_switch_off_after_with(self):
        with ivx.open(self.serials[0]) as inst:
            inst.a.mode = ivx.Mode.SVMI
            inst.a.constant(3.0)
            inst.capture(samples=100)
            self.assertEqual(inst.a.mode, ivx.Mode.SVMI)
            # The bias held: the next capture measures it from its first sample.
            self.assertNear(inst.capture(samples=100).voltage[0], 3.0, 2 * V_STEP)
        with ivx.open(self.serials[0]) as inst:
            self.assertEqual(inst.a.mode, ivx.Mode.HI_Z)
            self.assertNear(inst.capture(samples=100).voltage[0], 0.0, 2 * V_STEP)
            inst.a.mode = ivx.Mode.SVMI
            inst.a.constant(3.0)
        # An instrument the script drops without closing it is switched off as well.
        inst = ivx.open(self.serials[0])
        inst.a.mode = ivx.Mode.SVMI
        inst.a.constant(3.0)
        del inst
        with ivx.open(self.serials[0]) as inst:
            self.assertEqual(inst.a.mode, ivx.Mode.HI_Z)

    def test_a_failure_switches_the_outputs_off(self):
        inst = self.open()
        inst.a.mode = ivx.Mode.SVMI
        inst.a.constant(3.0)
        self.virtual[0].fault("status=2,STALL")
        with self.assertRaises(ivx.Error) as cm:
            inst.capture(samples=20000)
        self.assertIn(self.serials[0], str(cm.exception))
        self.assertEqual(inst.a.mode, ivx.Mode.HI_Z)
        self.virtual[0].fault("clear")
        self.assertNear(inst.capture(samples=100).voltage[0], 0.0, 2 * V_STEP)
