# The ivx command as a user runs it, on virtual instruments: list, capture (CSV, .npy, a
# progress bar, Ctrl-C), sweep, stream, doctor, and the exit statuses of usage errors and
# failed measurements.
import csv
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from clitest import ivx, ivx_here, read_until

WREN = "wren serial=CLI-WREN-1 load_a=1000 load_b=1000"
TWO = WREN + "; heron serial=CLI-HERON-2"


class CommandTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def read_csv(self, path):
        with open(path, newline="") as f:  # the metadata lines start with #
            rows = list(csv.reader(line for line in f if not line.startswith("#")))
        return rows[0], np.array(rows[1:], dtype=np.float64)

    def test_list_plain_json_and_by_prefix(self):
        r = ivx("list", "--virtual", TWO)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.out.splitlines(), [
            "CLI-WREN-1  WREN   firmware 2.06  hardware F",
            "CLI-HERON-2  HERON  firmware 1.2  hardware 1"])
        r = ivx("list", "--json", "--virtual", TWO, "--device", "CLI-H")
        listed = json.loads(r.out)
        self.assertEqual([{k: i[k] for k in ("serial", "model", "firmware", "hardware")}
                          for i in listed], [{"serial": "CLI-HERON-2", "model": "HERON",
                                              "firmware": "1.2", "hardware": "1"}])
        r = ivx("list", "--virtual", TWO, "--device", "NOPE")
        self.assertEqual((r.status, r.out), (1, ""))
        self.assertIn("no instrument with serial 'NOPE'", r.err)

    def test_capture_csv_with_a_constant_source(self):
        out = self.path("run.csv")
        r = ivx("capture", "--samples", "2000", "--source", "a=2.5V", "--source", "b=1mA",
                "-o", out, "--virtual", WREN)
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("2000 samples", r.err)
        header, data = self.read_csv(out)
        self.assertEqual(header, ["time_s", "a_voltage_V", "a_current_A", "b_voltage_V",
                                  "b_current_A"])
        self.assertEqual(data.shape, (2000, 5))
        np.testing.assert_allclose(data[:, 0], np.arange(2000) / 100000.0, atol=1e-9)
        tail = data[200:]
        self.assertAlmostEqual(tail[:, 1].mean(), 2.5, delta=0.01)
        self.assertAlmostEqual(tail[:, 2].mean(), 2.5e-3, delta=0.05e-3)
        self.assertAlmostEqual(tail[:, 3].mean(), 1.0, delta=0.01)
        self.assertAlmostEqual(tail[:, 4].mean(), 1e-3, delta=0.05e-3)

    def test_default_rate_suits_the_instrument(self):
        out = self.path("heron.csv")
        r = ivx("capture", "--seconds", "0.01", "-o", out, "--virtual", "heron serial=SLOW")
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("800 samples (0.010 s at 80000 samples per second) of HERON SLOW", r.err)
        _, data = self.read_csv(out)
        np.testing.assert_allclose(data[:3, 0], [0, 1 / 80000, 2 / 80000], atol=1e-9)

    def test_times_follow_the_rate_the_instrument_makes(self):
        # A WREN asked for 700k runs at 48 MHz / 68: the file's times and the note follow it.
        out = self.path("fast.csv")
        r = ivx("capture", "--rate", "700k", "--samples", "1000", "-o", out, "--virtual", WREN)
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("at 705882 samples per second", r.err)
        _, data = self.read_csv(out)
        np.testing.assert_allclose(data[:, 0], np.arange(1000) * 68 / 48e6, rtol=1e-6, atol=1e-12)

    def test_capture_npy_of_a_sine(self):
        out = self.path("sine.npy")
        r = ivx("capture", "--seconds", "20ms", "--rate", "50k", "--source",
                "a=sine:1V:4V:500Hz", "-o", out, "--virtual", WREN)
        self.assertEqual(r.status, 0, r.err)
        data = np.load(out)
        self.assertEqual(len(data), 1000)
        v = data["a_voltage_V"]
        self.assertAlmostEqual(float(v.min()), 1.0, delta=0.02)
        self.assertAlmostEqual(float(v.max()), 4.0, delta=0.02)
        # 500 Hz at 50 kS/s: 100 samples a period, so 10 periods.
        crossings = np.count_nonzero(np.diff(np.sign(v - 2.5)) > 0)
        self.assertIn(crossings, (9, 10))

    def test_usage_errors_exit_2_and_failures_exit_1(self):
        # In this process, to spare a start-up per case; the command line is the same.
        cases = [
            (["capture", "--samples", "10", "-o", "x.txt"], 2, "must end in .h5, .hdf5, .sr, .csv"),
            (["capture", "--samples", "10"], 2, "-o/--output"),
            (["capture", "--samples", "10", "--seconds", "1", "-o", "x.csv"], 2, "not allowed"),
            (["capture", "--samples", "10", "--source", "a=2.5", "-o", "x.csv"], 2, "no unit"),
            (["capture", "--samples", "10", "--source", "a=1V", "--source", "a=2V", "-o",
              "x.csv"], 2, "names a channel twice"),
            (["capture", "--samples", "10", "--source", "a=9V", "-o", "x.csv"], 2,
             "out of range"),
            (["sweep", "--channel", "a", "--from", "0V", "--to", "5mA"], 2, "both volts"),
            (["capture", "--samples", "10", "--device", "ZZZ", "-o", "x.csv"], 1, "ZZZ"),
            (["bogus"], 2, "invalid choice"),
        ]
        r = ivx_here("capture", "--samples", "10", "-o", "x.csv", "--virtual", TWO)
        self.assertEqual(r.status, 2)
        self.assertIn("2 instruments are connected (CLI-WREN-1, CLI-HERON-2): choose one with "
                      "--device", r.err)
        for args, status, message in cases:
            with self.subTest(args=args):
                r = ivx_here(*(args + ["--virtual", WREN]))
                self.assertEqual(r.status, status, r.err)
                self.assertIn(message, r.err)
                self.assertNotIn("Traceback", r.err)
        self.assertFalse(os.path.exists("x.csv"))

    def test_ctrl_c_keeps_what_was_measured(self):
        out = self.path("long.csv")
        proc = subprocess.Popen([sys.executable, "-m", "ivx", "capture", "--seconds", "10",
                                 "--progress", "-o", out, "--virtual", WREN],
                                stderr=subprocess.PIPE)
        shown = read_until(proc.stderr, b"k/1.00M", timeout=120)  # the bar, past a first block
        self.assertIn(b"k/1.00M", shown)
        proc.send_signal(signal.SIGINT)
        err = (shown + proc.communicate(timeout=120)[1]).decode()
        self.assertEqual(proc.returncode, 1, err)
        self.assertRegex(err, r"interrupted: kept \d+ of 1000000 samples")
        kept = int(err.split("kept ")[1].split()[0])
        self.assertGreater(kept, 0)
        _, data = self.read_csv(out)
        self.assertEqual(len(data), kept)
        np.testing.assert_allclose(np.diff(data[:, 0]), 1e-5, atol=1e-9)

    def test_sweep_prints_the_table_writes_csv_and_plots(self):
        table, png = self.path("iv.csv"), self.path("iv.png")
        r = ivx("sweep", "--channel", "a", "--from", "0V", "--to", "5V", "--steps", "3",
                "-o", table, "--plot", png, "--virtual", WREN)
        self.assertEqual(r.status, 0, r.err)
        lines = r.out.splitlines()
        self.assertIn("sweeping channel A of WREN CLI-WREN-1", lines[0])
        self.assertRegex(r.out, r"2\.500\s+2\.500\d\s+2\.50\d\d")
        self.assertRegex(r.out, r"slope dV/dI: (99[0-9]|100[0-9])\.\d Ohm")
        header, data = self.read_csv(table)
        self.assertEqual(header, ["set_V", "voltage_V", "current_A", "compliance"])
        np.testing.assert_allclose(data[:, 0], [0, 2.5, 5])
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_sweep_of_channel_b_reports_channel_b(self):
        # Channel B into 2 kOhm, channel A into 1 kOhm: only B's values give these.
        table = self.path("iv-b.csv")
        r = ivx("sweep", "--channel", "b", "--from", "0V", "--to", "5V", "--steps", "3",
                "-o", table, "--virtual", "wren serial=CLI-WREN-B load_a=1000 load_b=2000")
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("sweeping channel B of WREN CLI-WREN-B", r.out.splitlines()[0])
        self.assertRegex(r.out, r"2\.500\s+2\.50\d\d\s+1\.2[45]\d\d")
        self.assertRegex(r.out, r"slope dV/dI: (199[0-9]|20[01][0-9])\.\d Ohm")
        _, data = self.read_csv(table)
        np.testing.assert_allclose(data[:, 2], data[:, 1] / 2000, atol=2e-5)

    def test_stream_for_a_time(self):
        # (A reader that falls behind: test_failures, where the stall is the bus's own state.)
        r = ivx("stream", "--rate", "10k", "--seconds", "0.2", "--source", "a=2.5V",
                "--virtual", WREN)
        self.assertEqual(r.status, 0, r.err)
        lines = r.out.splitlines()
        self.assertEqual(len(lines), 2001)
        self.assertEqual(lines[0], "time_s,a_voltage_V,a_current_A,b_voltage_V,b_current_A")
        self.assertIn("2000 samples written, none dropped", r.err)

    def test_doctor_on_virtual_instruments(self):
        r = ivx("doctor", "--virtual", WREN)
        self.assertEqual(r.status, 0, r.out + r.err)
        self.assertIn("virtual instrument bus", r.out)
        self.assertIn("ok       instrument WREN CLI-WREN-1", r.out)
        self.assertIn("0 problems found", r.out)
        r = ivx("doctor", "--virtual", ";")
        self.assertEqual(r.status, 1)
        self.assertIn("PROBLEM  no instrument found", r.out)


class ManualTest(unittest.TestCase):
    def test_the_manual_page_names_every_option_of_every_subcommand(self):
        import argparse
        from ivx.cli import build_parser
        page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                            "ivx.1")
        with open(page) as f:
            text = f.read().replace("\\-", "-").replace("[no-]", "")
        commands = next(a for a in build_parser()._actions
                        if isinstance(a, argparse._SubParsersAction))
        for name, sub in commands.choices.items():
            for action in sub._actions:
                options = [o for o in action.option_strings if o not in ("-h", "--help")]
                if options:
                    with self.subTest(command=name, option=options[-1]):
                        self.assertTrue(any(o in text for o in options),
                                        "the manual page lacks %s" % "/".join(options))
            self.assertTrue("ivx " + name in text, "the manual page lacks ivx " + name)


if __name__ == "__main__":
    unittest.main()
