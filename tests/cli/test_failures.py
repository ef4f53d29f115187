# The ivx command when the instrument fails mid-measurement (run in this process on a virtual
# bus with injected faults): the instrument leaves during a capture and during a stream, and
# the command says so, keeps what it measured before and exits with status 1.
import csv
import os
import tempfile
import unittest

import ivx
from clitest import ivx_here


class DepartureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ivx.virtual.declare(";")  # an empty virtual bus; each test plugs its instrument in

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.serial = "LEAVES-" + self.id().rsplit("_", 1)[-1]
        self.inst = ivx.virtual.plug("wren serial=" + self.serial)
        ivx.wait_for(self.serial, timeout=5)

    def rows(self, path):
        with open(path, newline="") as f:
            return list(csv.reader(f))[1:]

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


if __name__ == "__main__":
    unittest.main()
