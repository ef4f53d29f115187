# The ivx command's sweeps and readings, and its promise never to lose a measurement: every
# case of the table is a usage error (status 2) or a one-line failure (status 1) with no
# traceback, refused before anything is measured; then a sweep interrupted by a failure writes
# the levels it measured, and `-o -` is standard output.
import csv
import io
import os
import signal
import tempfile
import threading
import time
import unittest

import ivx
from clitest import ivx_here

DESC = ("wren serial=MEAS-WREN-1 load_a=1000 load_b=short; "
        "wren serial=MEAS-WREN-2 load_a=2000 load_b=1000")
ONE = ["--device", "MEAS-WREN-1"]


class CommandFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ivx.scan(virtual=DESC)

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.file = os.path.join(self.dir.name, "plain")
        with open(self.file, "w"):
            pass

    def test_table_of_refusals(self):
        missing = os.path.join(self.dir.name, "no", "such", "dir", "x.csv")
        under_file = os.path.join(self.file, "x.csv")  # a file is no directory
        sweep = ["sweep", "--channel", "a", "--from", "0V", "--to", "5V"] + ONE
        cases = [
            (["capture", "--seconds", "3", "-o", missing] + ONE, 2, "-o " + missing),
            (["capture", "--samples", "10", "-o", under_file] + ONE, 2, "cannot be written"),
            (["capture", "--samples", "10", "-o", self.dir.name + "/"] + ONE, 2, "must end"),
            (["stream", "--seconds", "1", "-o", missing] + ONE, 2, "cannot be written"),
            (sweep + ["-o", missing], 2, "cannot be written"),
            (sweep + ["--plot", missing.replace(".csv", ".png")], 2, "--plot"),
            (["capture", "--samples", "1e400", "-o", "x.csv"] + ONE, 2,
             "argument --samples: '1e400' is not a whole number from 1 to 100000000"),
            (["capture", "--seconds", "1e400", "-o", "x.csv"] + ONE, 2,
             "argument --seconds: the duration '1e400' is not above 0 and at most"),
            (["capture", "--samples", "1000000000000", "-o", "x.csv"] + ONE, 2,
             "from 1 to 100000000"),
            (["capture", "--seconds", "100000", "-o", "x.csv"] + ONE, 2, "--seconds 100000: at most"),
            (sweep + ["--steps", "1e400"], 2, "argument --steps: '1e400' is not a whole number"),
            (["live", "--window", "1e400"] + ONE, 2, "argument --window: the duration '1e400'"),
            (sweep + ["--settle", "1e400s"], 2, "argument --settle: the time '1e400s' is not"),
            (["capture", "--samples", "10", "--rate", "1e400", "-o", "x.csv"] + ONE, 2,
             "argument --rate"),
            (["live", "--port", "70000"] + ONE, 2, "argument --port: '70000' is not a port "
             "number from 0 to 65535"),
            (["capture", "--samples", "10", "-o", "-.npy"] + ONE, 2, None),  # a name, not stdout
            (["sweep", "--channel", "a", "--from", "0V", "--to", "1V", "--ste", "0.5V"] + ONE, 2,
             "unrecognized arguments: --ste"),
            (["capture", "--samp", "10", "-o", "x.csv"] + ONE, 2, "--samples"),
            (["measure", "--device", "MEAS-WREN-1", "--device", "MEAS-WREN-2"], 2,
             "--device is given 2 times: 'ivx measure' uses one instrument"),
            (["live", "--device", "MEAS-WREN-1", "--device", "MEAS-WREN-1"], 2,
             "names an instrument twice"),
            (sweep + ["--to", "6V"], 2, "level 17 of the sweep, 5.1 V, is out of range"),
            (sweep + ["--aperture", "1us"], 2, "holds no sample"),
            (sweep + ["--limit", "1V"], 2, "--limit of a voltage sweep is in A"),
            (sweep + ["--source", "a=1V"], 2, "names the swept channel"),
            (sweep + ["--log"], 2, "log sweep"),
            (["sweep", "--channel", "a", "--list", "0V,1mA"] + ONE, 2, "all volts"),
            (["sweep", "--channel", "a", "--from", "0V", "--to", "5V", "--device", "MEAS-WREN-1",
              "--device", "MEAS-WREN-1"], 2, "names an instrument twice"),
        ]
        cwd = os.getcwd()
        os.chdir(self.dir.name)
        self.addCleanup(os.chdir, cwd)
        for args, status, message in cases:
            with self.subTest(args=args):
                r = ivx_here(*args)
                self.assertEqual(r.status, status, r.err)
                if message:
                    self.assertIn(message, r.err)
                self.assertNotIn("Traceback", r.err)
                self.assertNotIn("sweeping", r.out)  # refused before measuring
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["plain"])

    def test_sweep_with_a_bias_and_a_measuring_instrument_to_standard_output(self):
        r = ivx_here("sweep", "--channel", "b", "--from", "0V", "--to", "2V", "--step", "1V",
                     "--source", "a=1V", "--limit", "100mA", "-o", "-", "--device",
                     "MEAS-WREN-1", "--device", "MEAS-WREN-2")
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("stopped at the limit of 100 mA", r.out)
        rows = list(csv.reader(io.StringIO(r.out[r.out.index("set_V"):])))
        self.assertEqual(rows[0], ["set_V", "voltage_V", "current_A", "compliance"])
        # The short on B: 0 V passes, 1 V is in compliance at the full current, beyond the limit.
        self.assertEqual([row[3] for row in rows[1:]], ["0", "1"])
        self.assertIn("WREN MEAS-WREN-2 measured", r.out)

    def test_stream_of_two_instruments_in_step(self):
        r = ivx_here("stream", "--rate", "10k", "--seconds", "0.05", "--source", "a=2V", "-o", "-",
                     "--device", "MEAS-WREN-1", "--device", "MEAS-WREN-2")
        self.assertEqual(r.status, 0, r.err)
        rows = list(csv.reader(io.StringIO(r.out)))
        self.assertEqual(rows[0][:2], ["time_s", "MEAS-WREN-1:a_voltage_V"])
        self.assertEqual(rows[0][5], "MEAS-WREN-2:a_voltage_V")
        self.assertEqual(len(rows), 501)
        self.assertAlmostEqual(float(rows[-1][1]), 2.0, delta=0.01)  # the first forces 2 V
        self.assertAlmostEqual(float(rows[-1][5]), 0.0, delta=0.01)

    def test_capture_of_two_instruments_in_one_run(self):
        out = os.path.join(self.dir.name, "two.npz")
        r = ivx_here("capture", "--samples", "500", "--source", "a=2V", "-o", out,
                     "--device", "MEAS-WREN-1", "--device", "MEAS-WREN-2")
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("of WREN MEAS-WREN-1, WREN MEAS-WREN-2 in", r.err)
        first, second = ivx.load_all(out)
        self.assertEqual((len(first), len(second)), (500, 500))
        self.assertAlmostEqual(float(first.voltage[0, -1]), 2.0, delta=0.01)

    def test_one_level_computes_no_slope(self):
        r = ivx_here("sweep", "--channel", "a", "--from", "1V", "--to", "5V", "--steps", "1",
                     *ONE)
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("one level: no slope", r.out)

    def test_a_failure_mid_sweep_writes_what_was_measured(self):
        out = os.path.join(self.dir.name, "kept.csv")
        ivx.virtual.plug("wren serial=MEAS-LEAVES load_a=1000")
        ivx.wait_for("MEAS-LEAVES", timeout=60)
        leaving = [v for v in ivx.virtual.instruments() if "MEAS-LEAVES" in v.description][0]
        leaving.fault("depart_after=40")
        r = ivx_here("sweep", "--channel", "a", "--from", "0V", "--to", "5V", "--points", "201",
                     "--settle", "2ms", "--aperture", "2ms", "-o", out, "--device", "MEAS-LEAVES")
        self.assertEqual(r.status, 1, r.err)
        self.assertRegex(r.err, r"kept \d+ of 201 levels")
        kept = int(r.err.split("kept ")[1].split()[0])
        with open(out) as f:
            self.assertEqual(len(f.readlines()), kept + 1)
        self.assertNotIn("Traceback", r.err)

    def test_ctrl_c_mid_sweep_writes_what_was_measured(self):
        out = os.path.join(self.dir.name, "kept.csv")
        ivx.virtual.plug("wren serial=MEAS-STOPPED load_a=1000")
        ivx.wait_for("MEAS-STOPPED", timeout=60)
        bus_id = [v for v in ivx.virtual.instruments() if "MEAS-STOPPED" in v.description][0].id

        def interrupt_once_measuring():
            bus = ivx._lib.virtual_bus()
            deadline = time.monotonic() + 60
            while bus.ivxsim_counter(bus_id, b"in_samples") < 20000:
                if time.monotonic() > deadline:
                    return
                time.sleep(0.005)
            os.kill(os.getpid(), signal.SIGINT)

        t = threading.Thread(target=interrupt_once_measuring)
        t.start()
        r = ivx_here("sweep", "--channel", "a", "--from", "0V", "--to", "5V", "--points", "501",
                     "--settle", "5ms", "--aperture", "5ms", "-o", out, "--device",
                     "MEAS-STOPPED")
        t.join()
        self.assertEqual(r.status, 1, r.err)
        self.assertRegex(r.err, r"interrupted: kept \d+ of 501 levels")
        kept = int(r.err.split("kept ")[1].split()[0])
        self.assertGreater(kept, 0)
        with open(out) as f:
            self.assertEqual(len(f.readlines()), kept + 1)

    def test_measure_prints_one_reading_per_channel(self):
        r = ivx_here("measure", "--aperture", "50ms", "--source", "a=2.5V", "--json", *ONE)
        self.assertEqual(r.status, 0, r.err)
        import json
        reading = json.loads(r.out)
        self.assertEqual(reading["samples"], 5000)
        self.assertAlmostEqual(reading["channels"]["a"]["current_A"], 0.0025, delta=2e-5)
        r = ivx_here("measure", *ONE)
        self.assertRegex(r.out, r"channel A: .* V .* mA")


if __name__ == "__main__":
    unittest.main()
