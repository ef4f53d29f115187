# Several clients of one server: one controls an instrument, the others may only query; a
# client that leaves, hangs, floods or never reads stops neither the server nor the other
# instruments; the outputs keep their state on a disconnect unless --off-on-disconnect; and
# with --listen only the allowed networks get in.
import socket
import time
import unittest

from scpitest import Served, ServerTest, WAIT, open_resource

LINE_MAX = 256 * 1024


def current(r, ch=""):
    return float(r.query("MEAS%s:CURR?" % ch))


class Clients(ServerTest):
    virtual = ("wren serial=CLI-1 load_a=1000 load_b=1000; "
               "wren serial=CLI-2 load_a=2000 load_b=2000")

    def test_one_controls_the_others_query(self):
        first, second = self.control(self.resource()), self.resource()
        first.write("SOUR:VOLT 1;:OUTP ON")
        self.assertEqual(self.errors(first), [])
        second.write("SOUR:VOLT 2")
        (code, text), = self.errors(second)
        self.assertEqual(code, -203)
        self.assertIn("another connection controls", text)
        self.assertAlmostEqual(float(second.query("SOUR:VOLT?")), 1.0)
        self.assertAlmostEqual(current(second), 1e-3, delta=0.05e-3)
        second.write("*RST")
        self.assertEqual(self.errors(second)[0][0], -203)
        first.close()
        self.opened.remove(first)
        # The controlling connection left: the outputs hold, and another may take over.
        self.assertAlmostEqual(current(second), 1e-3, delta=0.05e-3)
        deadline = time.monotonic() + WAIT
        while True:
            second.write("SOUR:VOLT 2")
            if not self.errors(second) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertAlmostEqual(current(second), 2e-3, delta=0.05e-3)
        second.write("OUTP OFF")

    def test_a_hanging_client_stops_nobody(self):
        hung = self.raw(0)
        hung.sendall(b"SOUR:VOLT 2;:OUTP O")  # half a message, never ended
        other = self.control(self.resource(1))
        other.write("SOUR:VOLT 2;:OUTP ON")
        self.assertAlmostEqual(current(other), 1e-3, delta=0.05e-3)
        same = self.resource(0)
        self.assertTrue(same.query("*IDN?").startswith("libivx,WREN,CLI-1"))
        # The half message gave it no control: another connection may change instrument 1.
        self.control(same)
        other.write("OUTP OFF")

    def test_floods_are_bounded(self):
        s = self.raw(0)
        reader = s.makefile("rb")
        s.sendall(b"SOUR:LIST:VOLT " + b"1," * (LINE_MAX // 2) + b"1\n*OPC?\n")
        self.assertEqual(reader.readline(), b"1\n")
        s.sendall(b"SYST:ERR?\n")
        self.assertTrue(reader.readline().startswith(b"-363,"))
        s.sendall(b"FOO\n" * 5000 + b"SYST:ERR:COUN?\n")
        self.assertEqual(reader.readline(), b"10\n")
        s.sendall(b"*CLS;:SOUR:LIST:VOLT " + b"1," * 10001 + b"1\nSYST:ERR?\n")
        self.assertTrue(reader.readline().startswith(b"-223,"))

    def test_connections_are_bounded(self):
        held = [self.raw(1) for _ in range(16)]
        for s in held:
            s.sendall(b"*OPC?\n")
            self.assertEqual(s.makefile("rb").readline(), b"1\n")
        extra = self.raw(1)
        extra.settimeout(WAIT)
        self.assertEqual(extra.recv(10), b"")
        for s in held:
            s.close()


class OffOnDisconnect(ServerTest):
    virtual = "wren serial=OFF-1 load_a=1000"
    options = ("--off-on-disconnect",)

    def test_outputs_off_when_the_controller_leaves(self):
        first = self.control(self.resource())
        first.write("SOUR:VOLT 2.5;:OUTP ON")
        self.assertAlmostEqual(current(first), 2.5e-3, delta=0.05e-3)
        watcher = self.resource()
        first.close()
        self.opened.remove(first)
        deadline = time.monotonic() + WAIT
        while watcher.query("OUTP?") != "0" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(watcher.query("OUTP?"), "0")
        self.assertAlmostEqual(current(watcher), 0.0, delta=0.02e-3)


class IdleTimeout(ServerTest):
    virtual = "wren serial=IDLE-1"
    options = ("--idle-timeout", "1s")

    def test_silent_clients_are_disconnected(self):
        silent, talking = self.raw(), self.raw()
        reader = talking.makefile("rb")
        silent.settimeout(WAIT)
        begun = time.monotonic()
        for _ in range(8):  # 2 s of a message every 0.25 s: never idle for 1 s
            talking.sendall(b"*OPC?\n")
            self.assertEqual(reader.readline(), b"1\n")
            time.sleep(0.25)
        self.assertEqual(silent.recv(10), b"")
        self.assertGreater(time.monotonic() - begun, 0.9)
        talking.sendall(b"*OPC?\n")
        self.assertEqual(reader.readline(), b"1\n")


class Listen(unittest.TestCase):

    def test_only_allowed_networks_connect(self):
        server = Served("wren serial=NET-1", "--listen", "127.0.0.1", "--allow",
                        "127.0.0.3/32")
        try:
            port = server.ports[0]
            refused = socket.socket()
            refused.bind(("127.0.0.2", 0))
            refused.settimeout(WAIT)
            refused.connect(("127.0.0.1", port))
            self.assertIn(refused.recv(10), (b"",))
            refused.close()
            allowed = socket.socket()
            allowed.bind(("127.0.0.3", 0))
            allowed.settimeout(WAIT)
            allowed.connect(("127.0.0.1", port))
            allowed.sendall(b"*IDN?\n")
            self.assertTrue(allowed.makefile("rb").readline().startswith(b"libivx,WREN,NET-1"))
            allowed.close()
            r = open_resource(server.resources[0])
            self.assertEqual(r.query("*OPC?"), "1")
            r.close()
        finally:
            status, err = server.stop()
        self.assertEqual(status, 0)
        self.assertIn("SCPI has no authentication", err)
        self.assertRegex(err, r"refused 127\.0\.0\.2:\d+: not in the allowed networks")

    def test_default_port_and_usage_errors(self):
        import subprocess
        import sys
        for args in (["--allow", "10.0.0.0/8"], ["--listen", "lab-pc"], ["--port", "70000"],
                     ["--listen", "127.0.0.1", "--allow", "10.0.0.300"]):
            with self.subTest(args=args):
                p = subprocess.run([sys.executable, "-m", "ivx", "serve", "--virtual", "wren"]
                                   + args, capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertNotIn("Traceback", p.stderr)
        for port in (5025, 5026):
            with socket.socket() as probe:
                try:
                    probe.bind(("127.0.0.1", port))
                except OSError:
                    self.skipTest("port %d is in use on this machine" % port)
        server = Served("wren serial=PORT-1; wren serial=PORT-2", port=None)
        try:
            self.assertEqual(server.resources, ["TCPIP::127.0.0.1::5025::SOCKET",
                                                "TCPIP::127.0.0.1::5026::SOCKET"])
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
