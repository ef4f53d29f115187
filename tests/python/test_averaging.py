# Slow logging: averaged captures and streams against the mean, minimum and maximum of the
# full-rate samples of the same run's waveform, the choice of instrument rate for an output
# rate below the instrument's lowest, and intervals split by lost samples.
import unittest

import numpy as np

import ivx
from ivx.averaging import Averager, plan

from pkgtest import BusTest


class Plan(unittest.TestCase):
    def test_rates_and_counts(self):
        for rate, average, lowest, want in ((1.0, None, 367.0, (500.0, 500)),
                                            (10.0, None, 367.0, (500.0, 50)),
                                            (300.0, None, 367.0, (600.0, 2)),
                                            (1000.0, None, 367.0, (1000.0, 1)),
                                            (10000.0, 100, 367.0, (10000.0, 100))):
            with self.subTest(rate=rate, average=average):
                self.assertEqual(plan(rate, average, lowest), want)
        for average, error in ((0, ValueError), (2.5, TypeError), (True, TypeError)):
            with self.subTest(average=average), self.assertRaises(error):
                plan(1000.0, average, 367.0)

    def test_intervals_follow_the_sample_index_across_drops(self):
        values = np.arange(40, dtype=np.float32).reshape(10, 2, 2)  # 4 quantities a sample
        avg = Averager(4)
        # Samples 0..5, then 6..13 lost, then 14..17.
        first = avg.add(0, values[:6])
        second = avg.add(14, values[6:])
        self.assertEqual([(p[0], len(p[1])) for p in first], [(0, 1)])
        # Interval 1 kept samples 4 and 5 only, interval 2 is missing, interval 3 holds 14
        # and 15, and interval 4 waits for its last samples.
        self.assertEqual([(p[0], len(p[1])) for p in second], [(1, 1), (3, 1)])
        np.testing.assert_allclose(second[0][1][0], values[4:6].mean(axis=0))
        np.testing.assert_array_equal(second[1][2][0], values[6:8].min(axis=0))


class Averaged(BusTest):
    devices = ["wren load_a=1000"]

    def test_averaged_capture_is_the_mean_of_the_full_rate_samples(self):
        inst = self.open()
        inst.a.mode = ivx.Mode.SVMI
        inst.a.wave("triangle", 0.5, 4.5, 37)  # waves start at their phase in every run
        full = inst.capture(samples=20 * 250, rate=10000)
        cap = inst.capture(samples=20, rate=10000, average=250)
        self.assertEqual((cap.rate, cap.average, len(cap)), (40.0, 250, 20))
        chunks = full.data.reshape(20, 250, 2, 2).astype(np.float64)
        np.testing.assert_allclose(cap.data, chunks.mean(axis=1), atol=1e-5)
        np.testing.assert_array_equal(cap.minimum, chunks.min(axis=1))
        np.testing.assert_array_equal(cap.maximum, chunks.max(axis=1))

    def test_stream_below_the_lowest_rate_averages(self):
        inst = self.open()
        inst.a.mode = ivx.Mode.SVMI
        inst.a.constant(3.0)
        with inst.stream(rate=20) as stream:
            self.assertEqual((stream.rate, stream.average), (20.0, 20))
            block = next(iter(stream))
        self.assertEqual(block.rate, 20.0)
        self.assertIsNotNone(block.start_time)
        np.testing.assert_allclose(block.voltage[0], 3.0, atol=1e-3)
        self.assertTrue(np.all(block.minimum <= block.data) and
                        np.all(block.data <= block.maximum))


if __name__ == "__main__":
    unittest.main()
