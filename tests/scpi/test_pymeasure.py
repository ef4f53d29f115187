# pymeasure's Keithley 2400 driver from Debian, unchanged, drives a served virtual WREN over
# PyVISA (pyvisa-py) as its documentation shows: the readings are the virtual loads' physics.
import unittest

import numpy as np
from pymeasure.instruments.keithley import Keithley2400

from scpitest import ServerTest


class Keithley2400Driver(ServerTest):
    virtual = "wren serial=K2400 load_a=1000 load_b=2000"

    def smu(self):
        # As for every raw-socket instrument, PyVISA is told the reply terminator.
        k = Keithley2400(self.server.resources[0], read_termination="\n")
        self.addCleanup(k.adapter.connection.close)
        self.control(k.adapter.connection)
        return k

    def test_voltage_source_measures_current(self):
        k = self.smu()
        self.assertTrue(k.id.startswith("libivx,WREN,K2400,"), k.id)
        k.reset()
        k.apply_voltage()
        k.source_voltage = 2.5
        k.enable_source()
        k.measure_current()
        self.assertAlmostEqual(k.current, 2.5e-3, delta=0.05e-3)
        self.assertEqual(k.source_mode, "voltage")
        self.assertAlmostEqual(k.source_voltage, 2.5, places=6)
        self.assertTrue(k.source_enabled)
        k.ramp_to_voltage(1.0, steps=5, pause=0.01)
        self.assertAlmostEqual(k.current, 1.0e-3, delta=0.05e-3)
        k.measure_voltage()
        self.assertAlmostEqual(k.voltage, 1.0, delta=0.01)
        k.disable_source()
        self.assertFalse(k.source_enabled)
        k.shutdown()
        self.assertAlmostEqual(k.source_voltage, 0.0, places=6)
        self.assertEqual(k.error, (0, "No error"))

    def test_current_source_measures_voltage(self):
        k = self.smu()
        k.reset()
        k.apply_current(compliance_voltage=5)
        k.source_current = 2e-3
        k.enable_source()
        k.measure_voltage()
        self.assertAlmostEqual(k.voltage, 2.0, delta=0.02)
        k.ramp_to_current(1e-3, steps=3, pause=0.01)
        self.assertAlmostEqual(k.voltage, 1.0, delta=0.02)
        k.shutdown()
        self.assertEqual(k.error, (0, "No error"))

    def test_driver_settings_without_an_equivalent(self):
        k = self.smu()
        k.reset()
        k.auto_zero = True
        k.source_delay = 0.01
        k.display_enabled = False
        k.beep(1000, 0.1)
        k.use_front_terminals()
        k.trigger_immediately()
        k.sample_continuously()
        k.voltage_nplc = 0.5
        k.current_range = 1e-3
        self.assertEqual(k.error, (0, "No error"))
        k.use_rear_terminals()
        code, message = k.error
        self.assertEqual(code, -221)
        self.assertIn("one set of terminals", message)
        k.wires = 4
        self.assertEqual(k.error[0], -221)

    def test_buffer(self):
        k = self.smu()
        k.reset()
        k.apply_voltage()
        k.source_voltage = 1.0
        k.enable_source()
        k.measure_current()
        k.config_buffer(points=4)
        k.start_buffer()
        k.wait_for_buffer(timeout=30)
        data = k.buffer_data
        self.assertEqual(len(data), 4)
        np.testing.assert_allclose(data, 1e-3, atol=0.05e-3)
        self.assertAlmostEqual(k.mean_current, 1e-3, delta=0.05e-3)
        k.shutdown()


if __name__ == "__main__":
    unittest.main()
