# Sweeps and readings of the ivx package on the virtual loads: an RC's settling, a diode's
# curve fitted back, a short in compliance, limits, checks before anything is driven, and the
# levels measured before Ctrl-C or a failure kept on the exception.
import time
import unittest

import numpy as np

import ivx
from pkgtest import BusTest, interrupt_main, later

VT = 0.025852  # the virtual diode's thermal voltage


class RcSettling(BusTest):
    # tau = R * C = 1 ms on channel A of each model.
    devices = ["wren load_a=rc:1000:1e-6", "heron load_a=rc:1000:1e-6"]

    def test_settle_shorter_than_tau_reads_low_longer_reads_right(self):
        for k in range(2):
            with self.subTest(model=self.devices[k].split()[0]):
                inst = self.open(k)
                steps = [0.001, 0.002, 0.003]  # 1 V steps on 1 kOhm
                short = inst.sweep("a", ivx.Mode.SIMV, values=steps, settle=2e-4, aperture=1e-4)
                long = inst.sweep("a", ivx.Mode.SIMV, values=steps, settle=8e-3, aperture=1e-3)
                steady = inst.sweep("a", ivx.Mode.SIMV, values=steps, settle=0.04,
                                    aperture=1e-3).voltage[0]
                self.assertNear(long.voltage[0] - steady, 0.0, 0.01, "settled after 8 tau")
                # After 0.2 ms of a 1 V step only 1 - exp(-0.2) of it has been made.
                self.assertTrue(np.all(short.voltage[0] < steady - 0.5), short.voltage[0])
                if inst.model == "WREN":  # the WREN measures the current it forces exactly
                    self.assertNear(steady - long.current[0] * 1000, 0.0, 0.005, "i R")
                self.assertFalse(long.compliance.any())
                inst.close()


class DiodeCurve(BusTest):
    devices = ["wren load_b=diode:1e-12:1.6:5", "heron load_a=diode:1e-12:1.6:5"]

    def test_fit_gives_back_the_diode(self):
        # v = R i + n Vt ln(i / Is): linear in (R, n Vt, n Vt ln Is) over the measured points.
        for k, (channel, row) in enumerate((("b", 1), ("a", 0))):
            with self.subTest(model=self.devices[k].split()[0]):
                inst = self.open(k)
                res = inst.sweep(channel, ivx.Mode.SIMV, start=1e-3, stop=0.1, points=21,
                                 spacing="log", settle=1e-3, aperture=2e-3)
                v, i = res.voltage[row].astype(float), res.current[row].astype(float)
                self.assertTrue(np.all(np.diff(v) > 0), v)
                fit = np.linalg.lstsq(np.column_stack([i, np.log(i), np.ones_like(i)]), v,
                                      rcond=None)[0]
                r, nvt, c = fit
                self.assertAlmostEqual(r, 5.0, delta=0.25)
                self.assertAlmostEqual(nvt / VT, 1.6, delta=0.05)
                self.assertLess(abs(np.log(np.exp(-c / nvt) / 1e-12)), np.log(2))
                inst.close()


class Sweeps(BusTest):
    devices = ["wren load_a=short load_b=1000", "heron load_a=1000 load_b=short"]

    def test_short_puts_svmi_levels_in_compliance(self):
        for k, channel in ((0, "a"), (1, "b")):
            with self.subTest(model=self.devices[k].split()[0]):
                inst = self.open(k)
                res = inst.sweep(channel, ivx.Mode.SVMI, start=0.0, stop=5.0, points=6)
                self.assertEqual(res.compliance.tolist(), [False] + [True] * 5)
                self.assertEqual(res.channel, channel.upper())
                inst.close()

    def test_channel_b_sweep_reports_channel_b_and_keeps_the_bias_on_a(self):
        inst = self.open(0)
        inst.a.mode = ivx.Mode.SIMV
        inst.a.constant(0.0)
        res = inst.sweep("b", ivx.Mode.SVMI, start=0.0, stop=4.0, step=1.0, dual=True,
                         settle=5e-4, aperture=5e-4)
        self.assertEqual(res.channel, "B")
        self.assertEqual(res.set.tolist(), [0, 1, 2, 3, 4, 3, 2, 1, 0])
        self.assertNear(res.voltage[1] - res.set, 0.0, 0.001, "channel B follows its levels")
        self.assertNear(res.current[1] * 1000 - res.set, 0.0, 0.01, "1 kOhm on B")
        self.assertFalse(res.compliance.any())
        self.assertNear(np.diff(res.time), 1e-3, 1e-9, "one level per settle + aperture")
        self.assertEqual(res.capture.samples, 9 * 100)
        # The swept channel rests afterwards; the bias still holds.
        self.assertEqual(inst.b.mode, ivx.Mode.HI_Z)
        self.assertEqual(inst.a.mode, ivx.Mode.SIMV)

    def test_limit_stops_at_the_first_level_beyond_it(self):
        for k, channel, ma in ((0, "b", None), (1, "a", 200)):
            with self.subTest(model=self.devices[k].split()[0]):
                inst = self.open(k)
                res = inst.sweep(channel, ivx.Mode.SVMI, start=0.0, stop=5.0, points=11,
                                 limit=2.2e-3)
                row = "ab".index(channel)
                self.assertTrue(res.limited)
                self.assertEqual(res.set.tolist(), [0, 0.5, 1, 1.5, 2, 2.5])
                self.assertGreater(res.current[row, -1], 2.2e-3)
                self.assertEqual(inst.channels[row].mode, ivx.Mode.HI_Z)
                if ma:
                    self.assertEqual(inst.current_limit, ma)
                    inst.sweep(channel, ivx.Mode.SVMI, values=[0.1], limit=0.3)
                    self.assertEqual(inst.current_limit, 400)
                inst.close()

    def test_bad_sweeps_are_refused_before_anything_is_driven(self):
        wren, heron = self.open(0), self.open(1)
        cases = [
            (wren, dict(start=0.0, stop=6.0, points=11), ValueError, "level 9 .*5.4 V.*0 to 5 V"),
            (wren, dict(values=[0.1, -0.3]), ValueError, "out of range"),
            (wren, dict(values=[1.0], aperture=1e-6), ValueError, "holds no sample"),
            (wren, dict(values=[1.0], settle=-1.0), ValueError, "settle"),
            (wren, dict(values=[1.0], limit=0.0), ValueError, "limit"),
            (heron, dict(values=[1.0], limit=3.0), ValueError, "HERON"),
            (wren, dict(start=0.0, stop=1.0, points=3, spacing="log"), ValueError, "log"),
            (wren, dict(start=1.0, stop=0.0, step=0.5), ValueError, "never gets"),
            (wren, dict(start=0.0, stop=1.0, points=3, step=0.5), TypeError, "either"),
            (wren, dict(start=0.0, stop=1.0, points=0), ValueError, "at least one"),
            (wren, dict(values=[1.0], rate=1e9), ValueError, "samples per second"),
        ]
        for inst, kwargs, error, message in cases:
            with self.subTest(kwargs=kwargs):
                inst.a.mode = ivx.Mode.SIMV
                with self.assertRaisesRegex(error, message):
                    inst.sweep("a", ivx.Mode.SVMI, **kwargs)
                self.assertEqual(inst.a.mode, ivx.Mode.SIMV)  # untouched
        with self.assertRaisesRegex(ValueError, "SVMI or ivx.Mode.SIMV"):
            wren.sweep("a", ivx.Mode.HI_Z, values=[1.0])
        with self.assertRaisesRegex(ValueError, "channel"):
            wren.sweep("c", ivx.Mode.SVMI, values=[1.0])

    def test_several_instruments_in_one_run(self):
        wren, heron = self.open(0), self.open(1)
        heron.a.mode = ivx.Mode.SVMI
        heron.a.constant(2.0)
        sweeper, watcher = ivx.sweep([wren, heron], "b", ivx.Mode.SVMI, start=1.0, stop=3.0,
                                     points=3, settle=2e-3, aperture=2e-3)
        self.assertTrue(sweeper.swept)
        self.assertFalse(watcher.swept)
        self.assertEqual(watcher.serial, heron.serial)
        self.assertNear(sweeper.current[1] * 1000 - sweeper.set, 0.0, 0.01, "swept B")
        self.assertNear(watcher.voltage[0], 2.0, 0.01, "the other instrument's bias")
        self.assertEqual(watcher.set.tolist(), sweeper.set.tolist())
        self.assertEqual(watcher.capture.samples, sweeper.capture.samples)


class SweepsKeepWhatWasMeasured(BusTest):
    devices = ["wren load_a=1000"]

    def interrupt_after_samples(self, n):
        bus = ivx._lib.virtual_bus()
        deadline = time.monotonic() + 30
        while bus.ivxsim_counter(self.virtual[0].id, b"in_samples") < n:
            if time.monotonic() > deadline:
                return
            time.sleep(0.005)
        interrupt_main()

    def test_ctrl_c_carries_the_levels_measured(self):
        inst = self.open()
        t = later(0, self.interrupt_after_samples, 20000)
        start = time.monotonic()
        with self.assertRaises(ivx.SweepInterrupted) as caught:
            inst.sweep("a", ivx.Mode.SVMI, start=0.0, stop=5.0, points=501, settle=5e-3,
                       aperture=5e-3)
        t.join()
        self.assertLess(time.monotonic() - start, 30.0, "the sweep ran on")
        res = caught.exception.result
        self.assertIsInstance(caught.exception, KeyboardInterrupt)
        self.assertTrue(0 < res.points < 501, res.points)
        self.assertNear(res.current[0] * 1000 - res.set, 0.0, 0.01, "the levels measured")
        self.assertEqual(inst.a.mode, ivx.Mode.HI_Z)

    def test_failure_carries_the_levels_measured(self):
        inst = self.open()
        self.virtual[0].fault("depart_after=40")
        with self.assertRaises(ivx.Disconnected) as caught:
            inst.sweep("a", ivx.Mode.SVMI, start=0.0, stop=5.0, points=201, settle=2e-3,
                       aperture=2e-3)
        res = caught.exception.result
        self.assertTrue(0 < res.points < 201, res.points)
        self.assertNear(res.current[0] * 1000 - res.set, 0.0, 0.01, "the levels measured")


class Readings(BusTest):
    devices = ["wren load_a=1000 load_b=2000 noise=0.01"]

    def test_measure_gives_means_and_spread_over_the_aperture(self):
        inst = self.open()
        inst.a.mode = ivx.Mode.SVMI
        inst.a.constant(2.5)
        inst.b.mode = ivx.Mode.SIMV
        inst.b.constant(0.001)
        r = inst.measure(aperture=0.1)
        self.assertEqual(r.samples, 10000)
        self.assertEqual(r.voltage.shape, (2,))
        self.assertNear(r.voltage, 2.25, 0.26, "the means")  # 2.5 V on A, 2 V on B
        self.assertAlmostEqual(r.voltage[1], 2.0, delta=0.01)
        self.assertAlmostEqual(r.current[0], 0.0025, delta=1e-5)
        self.assertNear(r.voltage_std, 0.01, 0.001, "the noise")
        self.assertLess(r.current_std[0], 1e-5)
        # The outputs hold after a reading.
        self.assertEqual(inst.a.mode, ivx.Mode.SVMI)
        with self.assertRaisesRegex(ValueError, "holds no sample"):
            inst.measure(aperture=1e-7)


if __name__ == "__main__":
    unittest.main()
