# `ivx record`: a recording ended by each of its endings (its length, Ctrl-C, SIGTERM, the
# instrument leaving, a full disk, SIGKILL) leaves a file that reads back with what was
# measured and, where it could be written, the reason; several instruments in one file;
# slow logging by --rate below the instrument's lowest.
import os
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy as np

import ivx
from clitest import ivx_here

WREN = "wren load_a=1000"


def start(path, *extra):
    return subprocess.Popen([sys.executable, "-m", "ivx", "record", "--source", "a=2V", "-o",
                             path, "--virtual", WREN] + list(extra),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for_samples(path, timeout=120.0):
    """Waits until the file on disk reads back with samples (it is flushed while recording)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            entries = ivx.files.read(path)
            if len(entries[0]["data"]):
                return len(entries[0]["data"])
        except Exception:  # not there yet, or caught between two flushes
            pass
        time.sleep(0.2)
    raise AssertionError("%s never held samples" % path)


class Endings(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_signals_leave_a_valid_file_with_the_reason(self):
        for ext, sig, reason, status in ((".sr", signal.SIGINT, "interrupted (Ctrl-C)", 0),
                                         (".csv", signal.SIGTERM, "terminated (SIGTERM)", 0),
                                         (".npz", signal.SIGTERM, "terminated (SIGTERM)", 1),
                                         (".h5", signal.SIGINT, "interrupted (Ctrl-C)", 0)):
            with self.subTest(ext):
                path = self.path("signal" + ext)
                # A length that is not reached makes the end an interruption (status 1).
                extra = ["--seconds", "1h"] if status else []
                proc = start(path, "--rate", "10k", *extra)
                if ext == ".npz":  # gathered at the end; its columns grow in FILE.parts/
                    deadline = time.monotonic() + 120
                    while not os.path.exists(os.path.join(path + ".parts", "index.npy")) \
                            and time.monotonic() < deadline:
                        time.sleep(0.1)
                    time.sleep(0.5)
                else:
                    wait_for_samples(path)
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, status, err)
                cap = ivx.load(path)
                self.assertEqual(cap.metadata["end"], reason)
                self.assertEqual(cap.metadata["samples"], len(cap))
                self.assertGreater(len(cap), 0)
                np.testing.assert_array_equal(cap.index, np.arange(len(cap)))
                self.assertAlmostEqual(float(np.median(cap.voltage[0])), 2.0, places=2)
                self.assertFalse(os.path.exists(path + ".parts"))

    def test_sigkill_keeps_what_was_flushed(self):
        # A killed .npz never gathered its columns: ivx.load reads them from FILE.npz.parts/.
        for ext in (".h5", ".sr", ".csv", ".npy", ".npz"):
            with self.subTest(ext):
                path = self.path("killed" + ext)
                proc = start(path, "--rate", "10k")
                flushed = wait_for_samples(path)
                proc.kill()
                proc.communicate(timeout=60)
                cap = ivx.load(path)
                self.assertGreaterEqual(len(cap), flushed)
                np.testing.assert_array_equal(cap.index, np.arange(len(cap)))
                self.assertAlmostEqual(float(np.median(cap.voltage[0])), 2.0, places=2)
                if ext != ".npy":  # .npy holds no metadata
                    self.assertTrue(cap.metadata["end"].startswith("unfinished"))

    def test_a_full_disk_ends_it_with_the_file_valid_and_the_reason(self):
        # A file size limit stands in for a filling disk (writes past it fail as they
        # would): the recording stops while the end of its file still fits.
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (8 << 20, 8 << 20))

        for ext, rate in ((".csv", "10k"), (".sr", "100k"), (".npz", "100k"), (".h5", "100k")):
            with self.subTest(ext):
                path = self.path("full" + ext)
                proc = subprocess.run(
                    [sys.executable, "-m", "ivx", "record", "--rate", rate, "--seconds",
                     "10min", "--source", "a=sine:0V:5V:7Hz", "-o", path, "--virtual", WREN],
                    capture_output=True, text=True, timeout=300, preexec_fn=limited)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn("the disk is full", proc.stderr)
                self.assertNotIn("Traceback", proc.stderr)
                cap = ivx.load(path)
                np.testing.assert_array_equal(cap.index, np.arange(len(cap)))
                self.assertGreater(len(cap), 0)
                self.assertTrue(cap.metadata["end"].startswith("disk full"))
                self.assertEqual(cap.metadata["samples"], len(cap))

    def test_a_failed_write_keeps_what_was_flushed(self):
        # A write that fails outright (here a file size limit the room check is not told
        # of): the file goes back to its last flush and, where that fits, says why.
        from ivx.files import writer
        for ext in (".csv", ".sr", ".npy"):
            with self.subTest(ext):
                path = self.path("failed" + ext)
                w = ivx.files.open_writer(path, [{"serial": "F-1", "rate": 1000.0,
                                                  "average": 1, "samples": 0, "dropped": 0,
                                                  "drops": [], "end": "unfinished"}])
                block = type("B", (), {"index": 0, "data": np.ones((500, 2, 2), np.float32)})
                w.append(block)
                w.flush()
                w._write = lambda *a: (_ for _ in ()).throw(OSError(27, "File too large"))
                block.index = 500
                with self.assertRaises(writer.WriteFailed):
                    w.append(block)
                w.fail("write failed: File too large")
                cap = ivx.load(path)
                self.assertEqual(len(cap), 500)
                if ext != ".npy":
                    self.assertEqual((cap.metadata["end"], cap.metadata["samples"]),
                                     ("write failed: File too large", 500))

    def test_length_reached_and_instrument_leaving(self):
        ivx.virtual.declare(";")
        serial = "REC-LEAVES"
        inst = ivx.virtual.plug("wren serial=%s load_a=1000" % serial)
        ivx.wait_for(serial, timeout=60)
        path = self.path("full.h5")
        status, _, err = ivx_here("record", "--samples", "25k", "--rate", "50k", "--device",
                                  serial, "-o", path)
        self.assertEqual(status, 0, err)
        cap = ivx.load(path)
        self.assertEqual((len(cap), cap.metadata["end"]), (25000, "--samples reached"))
        inst.fault("depart_after=30")
        path = self.path("gone.sr")
        status, _, err = ivx_here("record", "--rate", "50k", "--device", serial, "-o", path)
        self.assertEqual(status, 1, err)
        self.assertIn("left the bus", err)
        cap = ivx.load(path)
        self.assertTrue(cap.metadata["end"].startswith("instrument left the bus"),
                        cap.metadata["end"])
        self.assertEqual(cap.metadata["samples"], len(cap))
        self.assertGreater(len(cap), 0)


    def test_output_underruns_go_into_the_metadata(self):
        ivx.virtual.declare(";")
        serial = "REC-LATE"
        inst = ivx.virtual.plug("wren serial=%s load_a=1000" % serial)
        ivx.wait_for(serial, timeout=60)
        path = self.path("late.csv")

        def late_once_running():  # one OUT transfer reaches the instrument late
            deadline = time.monotonic() + 120
            while not os.path.exists(path) and time.monotonic() < deadline:
                time.sleep(0.01)
            inst.fault("late_out=1,200")

        fault = threading.Thread(target=late_once_running, daemon=True)
        fault.start()
        status, _, err = ivx_here("record", "--seconds", "3", "--rate", "50k", "--source",
                                  "a=2V", "--device", serial, "-o", path)
        fault.join()
        self.assertEqual(status, 0, err)
        underruns = ivx.load(path).metadata["output_underruns"]
        self.assertEqual(len(underruns), 1, underruns)
        index, held = underruns[0]
        self.assertTrue(0 < index < 150000 and held > 0, underruns)


class Runs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_two_instruments_in_one_file(self):
        path = os.path.join(self.dir.name, "two.h5")
        both = "wren serial=REC-A load_a=1000; wren serial=REC-B load_a=500"
        r = subprocess.run([sys.executable, "-m", "ivx", "record", "--device", "REC-A",
                            "--device", "REC-B", "--seconds", "0.2", "--rate", "20k",
                            "--source", "a=1V", "-o", path, "--virtual", both],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        first, second = ivx.load_all(path)
        self.assertEqual((first.serial, second.serial), ("REC-A", "REC-B"))
        self.assertEqual((len(first), len(second)), (4000, 4000))
        self.assertEqual(first.start_time, second.start_time)
        # 1 V into 1 kOhm and into 500 Ohm.
        self.assertAlmostEqual(float(np.median(first.current[0])), 1e-3, delta=2e-5)
        self.assertAlmostEqual(float(np.median(second.current[0])), 2e-3, delta=2e-5)

    def test_slow_logging_by_rate(self):
        path = os.path.join(self.dir.name, "slow.csv")
        r = subprocess.run([sys.executable, "-m", "ivx", "record", "--rate", "2", "--seconds",
                            "2s", "--source", "a=sine:0V:5V:10Hz", "-o", path,
                            "--virtual", WREN], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        cap = ivx.load(path)
        self.assertEqual((len(cap), cap.rate, cap.average), (4, 2.0, 200))
        self.assertEqual(cap.metadata["instrument_rate"], 400.0)
        # Whole periods of the sine: the mean is its midpoint, the extremes its ends.
        np.testing.assert_allclose(cap.voltage[0], 2.5, atol=0.02)
        np.testing.assert_allclose(cap.minimum[:, 0, 0], 0.0, atol=0.05)
        np.testing.assert_allclose(cap.maximum[:, 0, 0], 5.0, atol=0.05)

    def test_usage_errors(self):
        for args, message in ((["-o", "x.txt"], "must end in"),
                              (["-o", "x.npy", "--device", "A", "--device", "A"], "twice"),
                              (["-o", "x.h5", "--seconds", "1kh"], "not a duration"),
                              (["-o", "x.h5", "--average", "0"], "whole number")):
            with self.subTest(args):
                status, _, err = ivx_here("record", *args, "--virtual", WREN)
                self.assertEqual(status, 2, err)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
