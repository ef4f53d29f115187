# Sweeps and buffers through PyVISA: SWEep and LIST modes on either channel with the other as
# a bias, logarithmic spacing, the protection limit that stops a sweep, compliance in the
# STATus element, and the buffer read as ASCII and as IEEE 488.2 binary blocks
# (query_binary_values), all checked against the virtual loads.
import unittest

import numpy as np

from scpitest import ServerTest


class Sweeps(ServerTest):
    virtual = ("wren serial=SWP-1 load_a=1000 load_b=1000; wren serial=SWP-2 load_a=short")

    def setUp(self):
        super().setUp()
        self.r = self.control(self.resource())
        self.r.write("*CLS;:FORM:ELEM SOUR,VOLT,CURR;:SOUR:DEL 1ms;"
                     ":SENS:VOLT:APER 1ms")

    def table(self, query, columns=3, r=None):
        values = (r or self.r).query_ascii_values(query)
        return np.array(values).reshape(-1, columns)

    def test_voltage_sweep_with_a_bias_on_b(self):
        r = self.r
        r.write("SOUR2:VOLT 1;:OUTP2 ON")
        r.write("SOUR:VOLT:MODE SWE;STAR 0;STOP 5;:SOUR:VOLT:STEP 0.5")
        self.assertEqual(r.query("SOUR:SWE:POIN?"), "11")
        t = self.table("READ?")
        np.testing.assert_allclose(t[:, 0], np.linspace(0, 5, 11), atol=1e-6)
        np.testing.assert_allclose(t[:, 1], t[:, 0], atol=0.01)
        np.testing.assert_allclose(t[:, 2], t[:, 0] / 1000, atol=0.03e-3)
        bias = np.array(r.query_ascii_values("FETC2:ARR:CURR?"))
        np.testing.assert_allclose(bias, 1e-3, atol=0.03e-3)
        self.assertEqual(len(bias), 11)
        self.assertEqual(self.errors(r), [])
        # The swept channel is back as its commands left it: output off.
        self.assertEqual(r.query("OUTP?"), "0")

    def test_current_list_down_and_log_sweeps(self):
        r = self.r
        r.write("SOUR:FUNC CURR;:SOUR:CURR:MODE LIST;:SOUR:LIST:CURR 1mA,3mA,2mA")
        t = self.table("READ?")
        np.testing.assert_allclose(t[:, 0], [1e-3, 3e-3, 2e-3], atol=1e-9)
        np.testing.assert_allclose(t[:, 1], [1.0, 3.0, 2.0], atol=0.02)
        r.write("SOUR:FUNC VOLT;:SOUR:VOLT:MODE SWE;STAR 0.1;STOP 1;:SOUR:SWE:POIN 3;"
                "SPAC LOG;DIR DOWN")
        t = self.table("READ?")
        np.testing.assert_allclose(t[:, 0], [1.0, 10 ** -0.5, 0.1], rtol=1e-6)
        r.write("SOUR:VOLT:STAR 0")
        r.write("INIT")
        (code, text), = self.errors(r)
        self.assertEqual((code, "one sign" in text), (-221, True))

    def test_limit_stops_the_sweep(self):
        r = self.r
        r.write("SENS:CURR:PROT 2.2mA;:SOUR:VOLT:MODE SWE;STAR 0;STOP 5;:SOUR:SWE:POIN 11")
        t = self.table("READ?")
        self.assertEqual(len(t), 6)  # 0 .. 2.5 V: 2.5 mA is the first beyond 2.2 mA
        self.assertAlmostEqual(t[-1, 0], 2.5, places=6)
        self.assertEqual(r.query("SENS:CURR:PROT:TRIP?"), "1")
        (code, text), = self.errors(r)
        self.assertEqual(code, -200)
        self.assertIn("limit", text)
        self.assertIn("2.5 V", text)
        self.assertEqual(r.query("SENS:CURR:PROT?"), "+2.200000E-03")

    def test_compliance_into_a_short(self):
        r = self.control(self.resource(1))
        r.write("FORM:ELEM SOUR,VOLT,STAT;:SOUR:DEL 1ms;:SENS:CURR:APER 1ms;"
                ":SOUR:VOLT:MODE LIST;:SOUR:LIST:VOLT 0,2,4")
        t = self.table("READ?", r=r)
        np.testing.assert_allclose(t[:, 1], 0.0, atol=0.01)
        self.assertEqual(list(t[:, 2] % 2), [0, 1, 1])  # 0 V is reached, 2 V and 4 V not

    def test_binary_blocks(self):
        r = self.r
        r.write("TRAC:CLE;:SOUR:VOLT:MODE SWE;STAR 0;STOP 5;:SOUR:SWE:POIN 6;:INIT")
        ascii = np.array(r.query_ascii_values("TRAC:DATA?"))
        self.assertEqual(r.query("TRAC:POIN:ACT?"), "6")
        r.write("FORM:DATA REAL,32")
        self.assertEqual(r.query("FORM:DATA?"), "REAL,32")
        big = r.query_binary_values("TRAC:DATA?", datatype="f", is_big_endian=True,
                                    container=np.array)
        np.testing.assert_allclose(big, ascii, rtol=1e-6, atol=1e-9)
        r.write("FORM:BORD SWAP;:FORM:DATA REAL,64")
        little = r.query_binary_values("FETC:ARR:CURR?", datatype="d", container=np.array)
        np.testing.assert_allclose(little, ascii.reshape(-1, 3)[:, 2], rtol=1e-6)
        r.write("FORM:DATA ASC")
        self.assertEqual(len(r.query_ascii_values("FETC:ARR?")), 18)
        self.assertEqual(self.errors(r), [])

    def test_refused_before_anything_is_driven(self):
        r = self.r
        r.write("OUTP ON;:SOUR:VOLT 1")
        for line, code in (("SOUR:VOLT:STOP 7", -222), ("SOUR:SWE:POIN 0", -222),
                           ("SOUR:SWE:POIN 20000", -222), ("SOUR:LIST:VOLT 1,6", -222),
                           ("SOUR:VOLT:MODE RAMP", -141), ("SENS:VOLT:APER 100", -222),
                           ("TRIG:COUN 0", -222)):
            with self.subTest(line=line):
                r.write(line)
                self.assertEqual([c for c, _ in self.errors(r)], [code])
        self.assertAlmostEqual(float(r.query("MEAS:CURR?")), 1e-3, delta=0.03e-3)
        r.write("OUTP OFF")


class HeronLimit(ServerTest):
    virtual = "heron serial=HRN-1 load_a=1000"

    def test_protection_sets_the_current_limit(self):
        r = self.control(self.resource())
        self.assertAlmostEqual(float(r.query("SENS:CURR:PROT?")), 0.2)
        r.write("SENS:CURR:PROT 0.3")  # the smallest limit that covers it: 400 mA
        self.assertGreater(float(r.query("SOUR:CURR? MAX")), 0.3)
        r.write("SENS:CURR:PROT 3")
        self.assertEqual([c for c, _ in self.errors(r)], [-222])
        r.write("SENS:CURR:PROT 0.1;:SOUR:VOLT 2.5;:OUTP ON")
        self.assertAlmostEqual(float(r.query("SOUR:CURR? MAX")), 0.2, places=3)
        self.assertAlmostEqual(float(r.query("MEAS:CURR?")), 2.5e-3, delta=0.05e-3)
        r.write("OUTP OFF")


if __name__ == "__main__":
    unittest.main()
