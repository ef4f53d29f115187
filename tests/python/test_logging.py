# The library's diagnostics: each line reaches the logging logger "ivx" at its level, and a
# script that configures no logging sees nothing on its streams but warnings and errors.
import os
import subprocess
import sys

from pkgtest import BusTest

SCRIPT = """
import ivx
with ivx.open(virtual="heron serial=QUIET load_a=1000") as inst:
    inst.a.mode = ivx.Mode.SVMI
    inst.a.constant(1.0)
    inst.capture(samples=1000, rate=10000)
    print("captured")
    ivx.virtual.instruments()[0].fault("status=1,STALL")
    try:
        inst.capture(samples=1000, rate=10000)
    except ivx.Error:
        print("failed")
"""


class Logging(BusTest):
    devices = ["heron"]

    def test_lines_reach_the_logger_at_their_levels(self):
        with self.assertLogs("ivx", level="DEBUG") as cm:
            self.open().capture(samples=100, rate=10000)
        records = [(r.levelname, r.getMessage()) for r in cm.records]
        self.assertIn(("INFO", "    Current gain 315000 315000"), records)
        self.assertIn("DEBUG", [level for level, _ in records])

    def test_nothing_printed_by_default_but_warnings(self):
        run = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                             env=dict(os.environ), timeout=60)
        self.assertEqual(run.stdout, "captured\nfailed\n")
        lines = run.stderr.splitlines()
        self.assertTrue(lines, "the failure is reported")
        self.assertFalse([l for l in lines if "Current gain" in l or "Hardware" in l],
                         run.stderr)
