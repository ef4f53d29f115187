# Measurement files: every format written and read back (values, sample indices, metadata,
# several instruments, averaged values, lost samples), .h5 files read by h5py alone, .sr files
# read by sigrok-cli, and CSV times that stay exact far into a recording.
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import ivx
from ivx.files.metadata import of_instrument

from pkgtest import BusTest

FORMATS = (".h5", ".sr", ".csv", ".npz")


class Block:
    """A block as a stream gives it, for feeding writers directly."""

    def __init__(self, index, data, minimum=None, maximum=None):
        self.index, self.data, self.minimum, self.maximum = index, data, minimum, maximum


def values(n, seed):
    return np.random.default_rng(seed).uniform(-0.2, 5, (n, 2, 2)).astype(np.float32)


def record(serial, rate=1000.0, average=1):
    return {"model": "WREN", "serial": serial, "firmware": "2.06", "hardware": "F",
            "rate": rate, "instrument_rate": rate * average, "average": average,
            "start_time": "2027-01-02T03:04:05.678901Z", "samples": 0, "dropped": 0,
            "drops": [], "channels": {"A": {"mode": "SVMI", "source": {
                "kind": "wave", "shape": "sine", "low": 0.0, "high": 5.0,
                "frequency_Hz": 10.0, "duty": 0.5, "phase_s": 0.0, "unit": "V"}}},
            "end": "unfinished"}


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, ext):
        return os.path.join(self.dir, "rec" + ext)

    def test_two_instruments_with_drops_round_trip(self):
        # Blocks of two instruments; the second loses samples 150..169 and 300..304.
        a, b = values(400, 1), values(375, 2)
        for ext in FORMATS:
            with self.subTest(ext):
                path = self.path(ext)
                w = ivx.files.open_writer(path, [record("AAA-1"), record("BBB-2")])
                w.append([Block(0, a[:150]), Block(0, b[:150])])
                w.append([Block(150, a[150:300]), Block(170, b[150:280])])
                w.append([Block(300, a[300:]), Block(305, b[280:])])
                w.close("--seconds reached")
                first, second = ivx.load_all(path)
                np.testing.assert_array_equal(first.data, a)
                np.testing.assert_array_equal(second.data, b)
                np.testing.assert_array_equal(first.index, np.arange(400))
                want = np.r_[0:150, 170:300, 305:400]
                np.testing.assert_array_equal(second.index, want)
                np.testing.assert_allclose(second.time, want / 1000.0)
                self.assertEqual(second.metadata["drops"], [[150, 20], [300, 5]])
                self.assertEqual(second.metadata["dropped"], 25)
                for cap, serial, n in ((first, "AAA-1", 400), (second, "BBB-2", 375)):
                    self.assertEqual((cap.serial, cap.model, cap.rate, len(cap)),
                                     (serial, "WREN", 1000.0, n))
                    self.assertEqual(cap.metadata["end"], "--seconds reached")
                    self.assertEqual(cap.metadata["samples"], n)
                    self.assertEqual(cap.start_time.isoformat(),
                                     "2027-01-02T03:04:05.678901+00:00")
                    self.assertEqual(cap.metadata["channels"]["A"]["source"]["shape"], "sine")
                with self.assertRaisesRegex(ValueError, "load_all"):
                    ivx.load(path)
                self.assertEqual([m["serial"] for m in ivx.files.read_metadata(path)],
                                 ["AAA-1", "BBB-2"])

    def test_averaged_values_keep_their_extremes(self):
        mean, low, high = values(50, 3), values(50, 4) - 1, values(50, 5) + 5
        for ext in FORMATS + (".npy",):
            with self.subTest(ext):
                path = self.path(ext)
                with ivx.files.open_writer(path, [record("AVG-1", rate=1.0, average=500)]) as w:
                    w.append(Block(7, mean, low, high))
                cap = ivx.load(path)
                np.testing.assert_array_equal(cap.data, mean)
                np.testing.assert_array_equal(cap.minimum, low)
                np.testing.assert_array_equal(cap.maximum, high)
                np.testing.assert_array_equal(cap.index, np.arange(7, 57))
                if ext != ".npy":
                    self.assertEqual((cap.average, cap.metadata["instrument_rate"]), (500, 500.0))

    def test_csv_times_stay_exact_at_index_ten_to_the_ten(self):
        path = self.path(".csv")
        start = 10 ** 10
        with ivx.files.open_writer(path, [record("LONG-1", rate=1e6)]) as w:
            w.append(Block(start, values(3, 6)))
        with open(path) as f:
            lines = [line for line in f if line[0].isdigit()]
        self.assertEqual([line.split(",")[0] for line in lines],
                         ["10000.0", "10000.000001", "10000.000002"])
        np.testing.assert_array_equal(ivx.load(path).index, start + np.arange(3))

    def test_refusals(self):
        for name, ext, error in (("two instruments in .npy", ".npy", "one instrument"),
                                 ("unknown ending", ".txt", "must end in")):
            with self.subTest(name), self.assertRaisesRegex(ValueError, error):
                ivx.files.open_writer(self.path(ext), [record("X-1"), record("Y-2")])
        # Files that are not the package's, or are damaged, are refused with their name.
        with open(self.path(".csv"), "w") as f:
            f.write("time_s,a\n0,1\n")
        with ivx.files.open_writer(self.path(".sr"), [record("CUT-1")]) as w:
            w.append(Block(0, values(100, 7)))
        with open(self.path(".sr"), "r+b") as f:
            f.truncate(300)
        with open(self.path(".h5"), "wb") as f:
            f.write(b"\x89HDF\r\n\x1a\n" + bytes(200))
        for ext in (".csv", ".sr", ".h5"):
            with self.subTest(ext), self.assertRaisesRegex(ValueError, "rec%s is not a" % ext):
                ivx.load(self.path(ext))
        with self.assertRaises(FileNotFoundError):
            ivx.load(self.path(".npz"))


class FilesOfCaptures(BusTest):
    devices = ["wren load_a=1000 load_b=2000", "wren load_a=500"]

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def captures(self):
        first, second = self.open(0), self.open(1)
        first.a.mode = ivx.Mode.SVMI
        first.a.wave("sine", 0.5, 4.5, 1000)
        second.b.mode = ivx.Mode.SIMV
        second.b.constant(0.005)
        return ivx.capture([first, second], samples=2000, rate=100000)

    def test_captures_save_with_their_settings(self):
        caps = self.captures()
        self.assertRegex(repr(caps[0]), r"<ivx.Capture of WREN .*2000 samples.* from 20\d\d-")
        self.assertIn("<svg", caps[0]._repr_html_())
        for ext in FORMATS:
            with self.subTest(ext):
                path = os.path.join(self.dir, "run" + ext)
                ivx.save(path, caps)
                back = ivx.load_all(path)
                for cap, got in zip(caps, back):
                    np.testing.assert_array_equal(got.data, cap.data)
                    self.assertEqual((got.serial, got.rate, got.start_time),
                                     (cap.serial, cap.rate, cap.start_time))
                    self.assertEqual(got.metadata["channels"], cap.metadata["channels"])
                    self.assertEqual(got.metadata["end"], "complete")
                self.assertEqual(back[0].metadata["channels"]["A"]["source"]["low"], 0.5)
                self.assertEqual(back[1].metadata["channels"]["B"],
                                 {"mode": "SIMV", "source": {"kind": "constant",
                                                             "value": 0.005, "unit": "A"}})

    def test_h5_reads_with_h5py_alone(self):
        cap = self.captures()[0]
        path = os.path.join(self.dir, "one.h5")
        cap.save(path)
        script = ("import h5py, json, sys\n"
                  "f = h5py.File(sys.argv[1], 'r')\n"
                  "g = f[sys.argv[2]]\n"
                  "print(json.dumps({'rate': float(g.attrs['rate']), 'mode': g.attrs['a_mode'],"
                  " 'unit': g['a_voltage_V'].attrs['unit'], 'n': len(g['index']),"
                  " 'v': [float(x) for x in g['a_voltage_V'][:5]],"
                  " 'filters': g['a_voltage_V'].compression}))\n")
        out = subprocess.run([sys.executable, "-I", "-c", script, path, cap.serial],
                             capture_output=True, text=True, check=True).stdout
        got = json.loads(out)
        self.assertEqual((got["rate"], got["mode"], got["unit"], got["n"], got["filters"]),
                         (100000.0, "SVMI", "V", 2000, "gzip"))
        self.assertEqual(got["v"], cap.voltage[0][:5].tolist())

    def test_sweep_results_save_as_tables(self):
        result = self.open(0).sweep("a", ivx.Mode.SVMI, 0.0, 4.0, 5)
        for ext in (".csv", ".npz", ".h5", ".npy"):
            with self.subTest(ext):
                path = os.path.join(self.dir, "sweep" + ext)
                result.save(path)
                columns, meta = ivx.files.load_table(path)
                np.testing.assert_array_equal(columns["set_V"], result.set)
                np.testing.assert_array_equal(columns["a_current_A"], result.current[0])
                np.testing.assert_array_equal(columns["compliance"], result.compliance)
                if ext != ".npy":
                    self.assertEqual((meta["kind"], meta["channel"], meta["mode"]),
                                     ("sweep", "A", "SVMI"))

    @unittest.skipIf(shutil.which("sigrok-cli") is None, "sigrok-cli is not installed")
    def test_sr_reads_with_sigrok_cli(self):
        cap = self.captures()[0]
        path = os.path.join(self.dir, "one.sr")
        cap.save(path)
        head = subprocess.run(["sigrok-cli", "-i", path, "-O", "csv"], capture_output=True,
                              text=True, timeout=60)
        self.assertIn("Samplerate: 100 kHz", head.stdout, head.stderr)
        out = subprocess.run(["sigrok-cli", "-i", path, "-O", "analog"], capture_output=True,
                             text=True, timeout=60).stdout
        seen = {}
        for name, value in re.findall(r"^(\w+): (-?[\d.]+) ", out, re.M):
            seen.setdefault(name, []).append(float(value))
        self.assertEqual(sorted(seen), ["A_I", "A_V", "B_I", "B_V"])
        self.assertEqual(len(seen["A_V"]), 2000)
        np.testing.assert_allclose(seen["A_V"], cap.voltage[0], atol=0.006)
        self.assertEqual(seen["A_I"], [round(float(x), 2) for x in cap.current[0]])


if __name__ == "__main__":
    unittest.main()
