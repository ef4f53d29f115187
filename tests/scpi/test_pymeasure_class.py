# ivx.pymeasure's instrument class on a served virtual WREN: both channels in both modes, a
# refused value raising, the aperture, and sweeps with their limit, read as pymeasure reads.
import unittest

import numpy as np

from ivx.pymeasure import IvxSourceMeter
from scpitest import ServerTest


class SourceMeterClass(ServerTest):
    virtual = "wren serial=PYM-1 load_a=1000 load_b=2000"

    def setUp(self):
        super().setUp()
        self.smu = IvxSourceMeter(self.server.resources[0], visa_library="@py")
        self.addCleanup(self.smu.adapter.connection.close)
        self.control(self.smu.adapter.connection)

    def test_both_channels_both_modes(self):
        smu = self.smu
        smu.a.source_mode = "voltage"
        smu.a.source_voltage = 2.5
        smu.a.enable_source()
        smu.b.source_mode = "current"
        smu.b.source_current = 1e-3
        smu.b.source_enabled = True
        smu.aperture = 0.01
        self.assertAlmostEqual(smu.aperture, 0.01)
        self.assertEqual((smu.a.source_mode, smu.b.source_mode), ("voltage", "current"))
        self.assertTrue(smu.a.source_enabled and smu.b.source_enabled)
        self.assertAlmostEqual(smu.a.current, 2.5e-3, delta=0.05e-3)
        self.assertAlmostEqual(smu.b.voltage, 2.0, delta=0.02)
        with self.assertRaisesRegex(ValueError, "-222"):
            smu.a.source_voltage = 7
        self.assertAlmostEqual(smu.a.source_voltage, 2.5)
        smu.shutdown()
        self.assertFalse(smu.a.source_enabled or smu.b.source_enabled)
        self.assertEqual(smu.check_errors(), [])

    def test_sweeps(self):
        smu = self.smu
        res = smu.b.sweep_voltage(0, 4, points=5, settle=1e-3)
        np.testing.assert_allclose(res["set"], [0, 1, 2, 3, 4], atol=1e-9)
        np.testing.assert_allclose(res["current"], res["set"] / 2000, atol=0.03e-3)
        self.assertFalse(res["limited"] or res["compliance"].any())
        res = smu.a.sweep("current", values=[1e-3, 2e-3, 3e-3], dual=True, settle=1e-3)
        np.testing.assert_allclose(res["voltage"], [1.0, 2.0, 3.0, 2.0, 1.0], atol=0.02)
        res = smu.a.sweep_voltage(0, 5, points=11, limit=2.2e-3)
        self.assertTrue(res["limited"])
        self.assertEqual(len(res["set"]), 6)
        self.assertEqual([c for c, _ in smu.check_errors()], [-200])


if __name__ == "__main__":
    unittest.main()
