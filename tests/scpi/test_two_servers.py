# Beyond one host: two `ivx serve` processes on different ports, each with its own virtual
# instrument, driven from one PyVISA script: a sweep on the first runs while the second
# measures, and each answers with its own load's physics.
import threading
import time
import unittest

import numpy as np

from scpitest import Served, open_resource


class TwoServers(unittest.TestCase):

    def test_sweep_on_one_while_the_other_measures(self):
        first = Served("wren serial=HOST-1 load_a=1000")
        second = Served("wren serial=HOST-2 load_a=2000")
        try:
            self.assertNotEqual(first.ports[0], second.ports[0])
            sweeper = open_resource(first.resources[0], timeout_ms=60000)
            meter = open_resource(second.resources[0])
            self.assertIn("HOST-1", sweeper.query("*IDN?"))
            self.assertIn("HOST-2", meter.query("*IDN?"))
            sweeper.write("*RST;:FORM:ELEM SOUR,CURR;:SOUR:DEL 10ms;:SENS:CURR:APER 10ms;"
                          ":SOUR:VOLT:MODE SWE;STAR 0;STOP 5;:SOUR:SWE:POIN 51")
            meter.write("*RST;:SOUR:VOLT 2;:OUTP ON;:SENS:CURR:APER 10ms")
            result = {}

            def sweep():
                result["start"] = time.monotonic()
                result["table"] = np.array(sweeper.query_ascii_values("READ?")).reshape(-1, 2)
                result["end"] = time.monotonic()
            thread = threading.Thread(target=sweep)
            thread.start()
            readings = []
            while thread.is_alive():
                readings.append((time.monotonic(), float(meter.query("MEAS:CURR?"))))
            thread.join()
            table = result["table"]
            np.testing.assert_allclose(table[:, 0], np.linspace(0, 5, 51), atol=1e-6)
            np.testing.assert_allclose(table[:, 1], table[:, 0] / 1000, atol=0.03e-3)
            during = [i for t, i in readings if result["start"] < t < result["end"]]
            self.assertTrue(during, "no reading of the second server during the sweep")
            np.testing.assert_allclose(during, 1e-3, atol=0.03e-3)
            for r in (sweeper, meter):
                self.assertEqual(r.query("SYST:ERR?"), '0,"No error"')
                r.write("OUTP OFF")
                r.close()
        finally:
            for server in (first, second):
                status, err = server.stop()
                self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main()
