# Shared fixtures of the SCPI server's tests: `ivx serve` started as a process of its own on
# virtual instruments (ports chosen by the system, read from what it prints), PyVISA
# resources opened on it through pyvisa-py, and a plain socket for what a VISA client
# cannot do (half a message, never reading).
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

import pyvisa

WAIT = 30.0  # seconds the server may take to start or stop on a loaded machine


class Served:
    """A running `ivx serve`: `resources` are the VISA names of its instruments in order."""

    def __init__(self, virtual, *options, port="0"):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "ivx", "serve", "--virtual", virtual]
            + (["--port", port] if port is not None else []) + list(options), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.count = len([e for e in virtual.split(";") if e.strip()])
        self.resources = []
        deadline = time.monotonic() + WAIT
        while len(self.resources) < self.count:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("ivx serve ended: %s" % self.proc.stderr.read())
            m = re.search(r"on (TCPIP::\S+::SOCKET)", line)
            if m:
                self.resources.append(m.group(1))
            if time.monotonic() > deadline:
                raise AssertionError("ivx serve did not start")
        self.ports = [int(r.split("::")[2]) for r in self.resources]

    def stop(self):
        """Stops the server (SIGTERM) and returns (exit status, standard error)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            _, err = self.proc.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        return self.proc.returncode, err


_manager = None


def visa():
    global _manager
    if _manager is None:
        _manager = pyvisa.ResourceManager("@py")
    return _manager


def open_resource(name, timeout_ms=10000):
    res = visa().open_resource(name, read_termination="\n", write_termination="\n")
    res.timeout = timeout_ms
    return res


class ServerTest(unittest.TestCase):
    """One `ivx serve` for the test class on the instruments of `virtual`."""

    virtual = "wren serial=SCPI-1 load_a=1000 load_b=1000"
    options = ()

    @classmethod
    def setUpClass(cls):
        cls.server = Served(cls.virtual, *cls.options)

    @classmethod
    def tearDownClass(cls):
        status, err = cls.server.stop()
        if status != 0:
            raise AssertionError("ivx serve exited with %s: %s" % (status, err))

    def setUp(self):
        self.opened = []

    def tearDown(self):
        for r in self.opened:
            try:
                r.close()
            except Exception:
                pass

    def resource(self, k=0, timeout_ms=10000):
        r = open_resource(self.server.resources[k], timeout_ms)
        self.opened.append(r)
        return r

    def control(self, r):
        """Resets the instrument through `r` once the connection that controlled it before
        (closed by an earlier test) has been let go by the server."""
        deadline = time.monotonic() + WAIT
        while True:
            r.write("*RST")
            code = int(r.query("SYST:ERR?").split(",")[0])
            if code != -203 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(code, 0)
        return r

    def errors(self, r):
        """Every entry of the error queue, oldest first, as (code, text)."""
        out = []
        for _ in range(30):
            code, text = r.query("SYST:ERR?").split(",", 1)
            if int(code) == 0:
                return out
            out.append((int(code), text.strip('"')))
        raise AssertionError("the error queue does not empty: %s" % out)

    def raw(self, k=0):
        s = socket.create_connection(("127.0.0.1", self.server.ports[k]), timeout=WAIT)
        self.addCleanup(s.close)
        return s


def readline(sock, timeout=WAIT):
    sock.settimeout(timeout)
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("the server closed the connection after %r" % data[:80])
        data += chunk
    return data


os.environ.setdefault("IVX_LOG", "")
