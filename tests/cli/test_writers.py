# The ivx command's measurement files: the CSV header and lines, and the .npy table, read
# back as a user would (csv module, numpy.load); and when a capture shows a progress bar.
import csv
import os
import tempfile
import unittest
from unittest import mock

import numpy as np

from ivx.cli import progress, writers


def sample_data(n=5, rate=1000.0, first=10):
    voltage = np.array([np.linspace(0, 5, n), np.linspace(1, 2, n)], dtype=np.float32)
    current = np.array([np.linspace(-0.1, 0.1, n), np.full(n, 1.25e-3)], dtype=np.float32)
    return (writers.sample_times(first, n, rate), writers.block_values(voltage, current),
            voltage, current)


class WritersTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_csv_reads_back_with_header_and_full_precision(self):
        times, table, voltage, current = sample_data()
        path = os.path.join(self.dir.name, "m.csv")
        writers.write_file(path, times, table)
        with open(path, newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], list(writers.COLUMNS))
        got = np.array(rows[1:], dtype=np.float64)
        self.assertEqual(got.shape, (5, 5))
        np.testing.assert_allclose(got[:, 0], (10 + np.arange(5)) / 1000.0, rtol=1e-12)
        # float32 values survive the text exactly.
        for col, want in ((1, voltage[0]), (2, current[0]), (3, voltage[1]), (4, current[1])):
            np.testing.assert_array_equal(got[:, col].astype(np.float32), want)

    def test_npy_holds_the_named_columns(self):
        times, table, voltage, current = sample_data()
        path = os.path.join(self.dir.name, "m.npy")
        writers.write_file(path, times, table)
        got = np.load(path)
        self.assertEqual(got.dtype.names, writers.COLUMNS)
        np.testing.assert_array_equal(got["time_s"], times)
        np.testing.assert_array_equal(got["a_current_A"], current[0])
        np.testing.assert_array_equal(got["b_voltage_V"], voltage[1])

    def test_empty_capture_writes_a_valid_file(self):
        for name in ("e.csv", "e.npy"):
            path = os.path.join(self.dir.name, name)
            writers.write_file(path, np.empty(0), np.empty((0, 4), np.float32))
            if name.endswith(".npy"):
                self.assertEqual(len(np.load(path)), 0)
            else:
                with open(path) as f:
                    self.assertEqual(f.read(), writers.CSV_HEADER)


class ProgressTest(unittest.TestCase):
    def test_a_bar_for_captures_longer_than_a_second_on_a_terminal(self):
        cases = [  # samples, rate, wanted, stderr a terminal: a bar?
            (200000, 100000.0, None, True, True),
            (100000, 100000.0, None, True, False),   # one second exactly: no bar
            (200000, 100000.0, None, False, False),  # a pipe or a file: no bar
            (10, 100000.0, True, False, True),       # --progress
            (200000, 100000.0, False, True, False),  # --no-progress
        ]
        for total, rate, wanted, tty, expected in cases:
            with self.subTest(total=total, wanted=wanted, tty=tty), \
                    mock.patch("sys.stderr") as stderr:
                stderr.isatty.return_value = tty
                bar = progress.bar(total, rate, wanted)
                self.assertEqual(not isinstance(bar, progress._NoBar), expected)
                bar.close()


if __name__ == "__main__":
    unittest.main()
