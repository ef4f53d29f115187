# The ivx command when the measurement goes wrong (run in this process on a virtual bus with
# injected faults): the instrument leaves during a capture and during a stream, and the command
# says so, keeps what it measured before and exits with status 1; and a stream or a capture
# whose reader stalls past the stream's buffer reports the samples it lost and exits with 1.
import ctypes
import csv
import io
import os
import re
import tempfile
import time
import unittest
import unittest.mock

import ivx
from clitest import ivx_here
from ivx import _lib


class DepartureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ivx.virtual.declare(";")  # an empty virtual bus; each test plugs its instrument in

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.serial = "LEAVES-" + self.id().rsplit("_", 1)[-1]
        self.inst = ivx.virtual.plug("wren serial=" + self.serial)
        ivx.wait_for(self.serial, timeout=60)

    def rows(self, path):
        with open(path, newline="") as f:  # the metadata lines start with #
            return list(csv.reader(line for line in f if not line.startswith("#")))[1:]

    def test_capture_keeps_the_samples_before_the_departure(self):
        path = os.path.join(self.dir.name, "gone.csv")
        self.inst.fault("depart_after=30")
        status, _, err = ivx_here("capture", "--seconds", "5", "--device", self.serial,
                                     "-o", path)
        self.assertEqual(status, 1, err)
        self.assertIn("left the bus", err)
        kept = int(err.split("kept ")[1].split()[0])
        self.assertGreater(kept, 0)
        self.assertEqual(len(self.rows(path)), kept)

    def test_stream_ends_with_the_departure(self):
        path = os.path.join(self.dir.name, "gone-stream.csv")
        self.inst.fault("depart_after=30")
        status, _, err = ivx_here("stream", "--seconds", "5", "--device", self.serial,
                                     "-o", path)
        self.assertEqual(status, 1, err)
        self.assertIn("left the bus", err)
        written = int(err.split("; ")[-1].split()[0])
        self.assertGreater(written, 0)
        self.assertEqual(len(self.rows(path)), written)


class StalledOutput(io.StringIO):
    """Standard output whose reader stalls: the first block after the header waits until the
    instrument has streamed UNTIL samples (a state of the virtual bus, however slow the
    machine), so that the stream's buffer has overflowed by then."""

    def __init__(self, inst, until):
        super().__init__()
        self.bus = _lib.load_virtual_bus()
        self.bus.ivxsim_counter.restype = ctypes.c_long
        self.inst, self.until, self.writes, self.streamed = inst, until, 0, 0

    def write(self, text):
        self.writes += 1
        if self.writes == 2:
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                self.streamed = self.bus.ivxsim_counter(self.inst.id, b"in_samples")
                if self.streamed >= self.until:
                    break
                time.sleep(0.05)
        return super().write(text)


class DroppedSamplesTest(unittest.TestCase):
    def test_stream_reports_what_a_stalled_reader_lost(self):
        ivx.virtual.declare(";")
        inst = ivx.virtual.plug("wren serial=STALLED-READER")
        ivx.wait_for("STALLED-READER", timeout=60)
        rate = 100000  # the stream's buffer holds one second of it
        out = StalledOutput(inst, until=3 * rate)
        status, _, err = ivx_here("stream", "--rate", "100k", "--seconds", "1",
                                  "--device", "STALLED-READER", stdout=out)
        self.assertGreaterEqual(out.streamed, 3 * rate, "the instrument never streamed 3 s")
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"[1-9]\d* samples dropped before sample [1-9]\d*")
        written, dropped = map(int, re.search(r"(\d+) samples written, (\d+) samples dropped",
                                               err).groups())
        self.assertEqual(written, rate)
        self.assertGreaterEqual(dropped, rate)  # at least the second beyond the buffer
        lines = out.getvalue().splitlines()
        self.assertEqual(len(lines), 1 + written)
        times = [float(line.split(",", 1)[0]) for line in lines[1:]]
        # The time column has holes where the lost samples were, as many as were reported.
        missing = [round((b - a) * rate) - 1 for a, b in zip(times, times[1:])]
        self.assertEqual(sum(missing), dropped)
        self.assertGreater(max(missing), 0)

    def test_capture_reports_what_a_stalled_reader_lost(self):
        ivx.virtual.declare(";")
        inst = ivx.virtual.plug("wren serial=STALLED-CAPTURE")
        ivx.wait_for("STALLED-CAPTURE", timeout=60)
        rate = 100000  # the stream's buffer under the capture holds one second of it
        bus = _lib.load_virtual_bus()
        bus.ivxsim_counter.restype = ctypes.c_long
        real_next = ivx.Stream.__next__
        calls = []

        def stalled(stream):
            # The reader takes its second block once the instrument has streamed 3 s: the
            # buffer has overflowed by then, however slow the machine.
            calls.append(1)
            if len(calls) == 2:
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline and \
                        bus.ivxsim_counter(inst.id, b"in_samples") < 3 * rate:
                    time.sleep(0.05)
            return real_next(stream)

        path = os.path.join(tempfile.mkdtemp(), "lost.csv")
        with unittest.mock.patch.object(ivx.Stream, "__next__", stalled):
            status, _, err = ivx_here("capture", "--rate", "100k", "--seconds", "2",
                                      "--device", "STALLED-CAPTURE", "-o", path)
        self.assertEqual(status, 1, err)
        dropped, kept = map(int, re.search(r"(\d+) samples were lost .*the file has (\d+) "
                                           r"samples", err).groups())
        self.assertGreaterEqual(dropped, rate)  # at least the second beyond the buffer
        with open(path, newline="") as f:
            times = [float(row[0]) for row in csv.reader(f) if row and row[0][:1].isdigit()]
        self.assertEqual(len(times), kept)
        # Every value of the 2 s is in the file or counted lost (also those lost at its end).
        self.assertEqual(kept + dropped, 2 * rate)
        missing = [round((b - a) * rate) - 1 for a, b in zip(times, times[1:])]
        self.assertLessEqual(sum(missing), dropped)


if __name__ == "__main__":
    unittest.main()
