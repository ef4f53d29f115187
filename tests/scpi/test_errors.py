# The error queue as a client sees it over PyVISA: each malformed or refused command leaves
# its standard negative code in SYSTem:ERRor? and no reply, the connection stays usable, the
# queue overflows into -350, and a reply never read is dropped as -410.
import socket
import unittest

from scpitest import ServerTest

# command line ~ the codes it leaves, in order (no entry: it was accepted)
CASES = [
    ("FOO", [-113]),
    ("SOUR:VOLTS 1", [-113]),
    ("SOUR3:VOLT 1", [-114]),
    ("SOUR:VOLT", [-109]),
    ("SOUR:VOLT 1,2", [-108]),
    ("SOUR:VOLT 7", [-222]),
    ("SOUR:VOLT -1", [-222]),
    ("SOUR:CURR 0.5", [-222]),
    ("SOUR:VOLT 2mA", [-131]),
    ("SOUR:VOLT ABC", [-104]),
    ("SOUR:VOLT 1.2.3", [-120]),
    ("SOUR:FUNC RESISTANCE", [-141]),
    ("OUTP MAYBE", [-141]),
    ("SOUR:VOLT 'x", [-150]),
    ("SOUR:VOLT 1,,2", [-103]),
    ("SOUR::VOLT 1", [-102]),
    ("SOUR:VOLT\x01 1", [-102]),
    ("*IDN? 1", [-108]),
    ("*FOO", [-113]),
    ("MEAS:VOLT", [-113]),
    ("SYST:ERR", [-113]),
    ("SOURCEVOLTAGELEVEL 1", [-112]),
    ("SOUR:VOLT 1;FOO;:OUTP 'x'", [-113, -104]),
    ("SOUR:VOLT 1;CURR 0.001;:SOUR:VOLT:LEV 2", []),
    ("sour:volt:lev:imm:ampl 2.5", []),
    ("SOURCE:VOLTAGE:LEVEL 2.5 V", []),
    ("SOUR2:VOLT 2500 mV", []),
    ("SOUR:VOLT MAX;VOLT MIN;VOLT DEF", []),
    ("", []),
    (";", []),
    (";SOUR:VOLT 1;", []),
]


class ErrorQueue(ServerTest):

    def test_table(self):
        r = self.control(self.resource())
        r.write("*CLS")
        for line, codes in CASES:
            with self.subTest(line=line):
                r.write(line)
                got = self.errors(r)
                self.assertEqual([c for c, _ in got], codes, got)
                self.assertTrue(all(text for _, text in got))
        self.assertTrue(r.query("*IDN?").startswith("libivx,WREN,"))

    def test_out_of_range_names_the_range(self):
        r = self.control(self.resource())
        r.write("SOUR:VOLT 5.5")
        (code, text), = self.errors(r)
        self.assertEqual(code, -222)
        self.assertIn("0 to 5 V", text)

    def test_suffixes_and_limits_reach_the_value(self):
        r = self.control(self.resource())
        for line, expected in (("SOUR2:VOLT 2500 mV", 2.5), ("SOUR2:VOLT MAX", 5.0),
                               ("SOUR2:VOLT MIN", 0.0), ("SOUR2:VOLT DEF", 0.0),
                               ("SOUR2:VOLT 1.5E0V", 1.5)):
            r.write(line)
            self.assertAlmostEqual(float(r.query("SOUR2:VOLT?")), expected, places=6)
        self.assertAlmostEqual(float(r.query("SOUR:CURR? MIN")), -0.2, places=6)
        self.assertAlmostEqual(float(r.query("SOUR:VOLT?")), 0.0, places=6)
        self.assertEqual(self.errors(r), [])

    def test_status_registers(self):
        r = self.control(self.resource())
        r.write("*CLS")
        self.assertEqual(r.query("*ESR?"), "0")
        r.write("FOO")
        self.assertEqual(int(r.query("*STB?")) & 4, 4)  # an error is queued
        self.assertEqual(int(r.query("*ESR?")), 32)  # command error
        r.write("SOUR:VOLT 9")
        self.assertEqual(int(r.query("*ESR?")), 16)  # execution error
        r.write("*CLS")
        self.assertEqual(int(r.query("*STB?")) & 4, 0)
        self.assertEqual(r.query("*OPC?"), "1")
        self.assertEqual(r.query("SYST:ERR:COUN?"), "0")

    def test_overflow(self):
        r = self.resource()
        r.write("*CLS")
        for _ in range(15):
            r.write("FOO")
        got = self.errors(r)
        self.assertEqual(len(got), 10)
        self.assertEqual(got[-1][0], -350)
        self.assertEqual({c for c, _ in got[:-1]}, {-113})

    def test_unread_reply_is_interrupted(self):
        s = self.raw()
        reader = s.makefile("rb")
        # Two messages in one write: the first reply has left when the second comes, so
        # nothing is interrupted; replies are separate lines.
        s.sendall(b"*IDN?\n*OPC?\n")
        self.assertTrue(reader.readline().startswith(b"libivx"))
        self.assertEqual(reader.readline(), b"1\n")
        s.sendall(b"*IDN?;*OPC?\r\n")
        self.assertTrue(reader.readline().endswith(b";1\n"))
        # A client that sends and never reads: once the kernel's buffers are full, each
        # reply not begun when the next message comes is dropped, and -410 says so.
        slow = socket.socket()
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect(("127.0.0.1", self.server.ports[0]))
        self.addCleanup(slow.close)
        line = b";".join([b"*IDN?"] * 2000) + b"\n"
        for _ in range(400):
            slow.sendall(line)
        slow.sendall(b"SYST:ERR?\n")
        replies = 0
        slow_reader = slow.makefile("rb")
        while True:
            reply = slow_reader.readline()
            if not reply.startswith(b"libivx"):
                break
            replies += 1
        self.assertTrue(reply.startswith(b'-410,"Query INTERRUPTED'), reply[:80])
        self.assertLess(replies, 400)

    def test_garbage_never_closes_the_connection(self):
        s = self.raw()
        s.sendall(bytes(range(256)) + b"\n\xff\xfe;;;:::***???\n*OPC?\n")
        self.assertEqual(s.makefile("rb").readline(), b"1\n")


if __name__ == "__main__":
    unittest.main()
