# The live panel's server without a browser: every request must name the server as its Host and
# carry the run's token, every change must come from the page's own origin as JSON, and a refused
# source changes nothing; also the history of min/max levels and sums behind the plots.
import http.client
import json
import os
import re
import socket
import tempfile
import time
import unittest
from urllib.parse import urlsplit

import numpy as np

from ivx.cli.envelope import History
from livepage import start_live, stop_live


class HistoryTest(unittest.TestCase):
    """A small history (levels of 16, 64, 256... samples) against the same sums and extremes
    computed directly from the samples."""

    def setUp(self):
        self.history = History(rate=1000.0, seconds=20.0, raw_samples=4096)
        t = np.arange(20000)
        self.values = np.stack([np.sin(t / 50.0) + 2, np.where(t % 700 < 100, 1e-3, 0.0),
                                t % 13 * 0.1, np.cos(t / 9.0) * 1e-3], axis=1).astype(np.float32)
        for k in range(0, 20000, 333):   # blocks of any length
            self.history.add(k, self.values[k:k + 333])

    def test_views_hold_the_extremes_of_every_column(self):
        h = self.history
        for i0, i1, columns in ((18000, 19999, 100), (0, 20000, 50), (3000, 9000, 7)):
            with self.subTest(span=(i0, i1)):
                got = h.view(i0, i1, columns)
                self.assertEqual(got["kind"], "columns")
                out = got["values"]
                # Each column's extremes lie within those of its own samples, widened by one
                # bin of the level it came from at either end.
                bounds = np.linspace(i0, i1, columns + 1).astype(int)
                for c in range(columns):
                    part = self.values[max(0, bounds[c] - 256):bounds[c + 1] + 256]
                    self.assertTrue(np.all(out[c, :4] >= part.min(axis=0) - 1e-6))
                    self.assertTrue(np.all(out[c, 4:] <= part.max(axis=0) + 1e-6))
                self.assertAlmostEqual(float(np.nanmax(out[:, 4])),
                                       float(self.values[i0:i1, 0].max()), places=2)
        # A view reaching back before the run began: as fine as the rest.
        young = History(rate=1000.0, seconds=600.0, raw_samples=4096)
        young.add(0, self.values[:8000])
        out = young.view(-1000, 8000, 90)["values"]
        self.assertTrue(np.isnan(out[:10]).all())
        self.assertFalse(np.isnan(out[11:]).any())
        # Few samples in view: the samples themselves, while they are kept.
        few = h.view(19000, 19100, 200)
        self.assertEqual((few["kind"], few["first"]), ("samples", 19000))
        np.testing.assert_array_equal(few["values"], self.values[19000:19101])
        self.assertEqual(h.view(100, 150, 200)["kind"], "columns")  # long overwritten

    def test_statistics_exact_where_kept_and_from_the_levels_before(self):
        h = self.history
        for i0, i1 in ((17000, 19500), (1000, 15000)):
            with self.subTest(span=(i0, i1)):
                got = h.stats(i0, i1)
                v = self.values[i0:i1].astype(np.float64)
                self.assertEqual(got["samples"], i1 - i0 if i0 >= h.raw_start else got["samples"])
                # From levels the two end bins may reach beyond the span: within a bin.
                tol = 1e-9 if i0 >= h.raw_start else 256 / (i1 - i0) * 3
                self.assertAlmostEqual(got["av"]["mean"], v[:, 0].mean(), delta=tol * 3)
                self.assertAlmostEqual(got["av"]["rms"], np.sqrt((v[:, 0] ** 2).mean()),
                                       delta=tol * 3)
                self.assertAlmostEqual(got["ai"]["std"], v[:, 1].std(), delta=tol * 1e-3)
                self.assertAlmostEqual(got["aq"], v[:, 1].sum() / 1000, delta=tol * 1e-3 * 14)
                self.assertAlmostEqual(got["be"], (v[:, 2] * v[:, 3]).sum() / 1000,
                                       delta=tol * 1e-3 * 14)
                self.assertLessEqual(got["bv"]["max"], 1.2 + 1e-6)

    def test_lost_samples_are_gaps(self):
        h = History(rate=1000.0, seconds=10.0, raw_samples=4096)
        h.add(0, np.ones((100, 4), np.float32))
        h.add(200, np.ones((100, 4), np.float32) * 3)   # 100 lost
        first, values = h.samples(0, 300)
        self.assertTrue(np.isnan(values[100:200]).all())
        self.assertEqual(h.stats(0, 300)["samples"], 200)
        self.assertEqual(h.stats(0, 300)["av"]["mean"], 2.0)
        # A loss longer than the whole history leaves no stale values behind.
        h.add(100000, np.zeros((16, 4), np.float32))
        self.assertTrue(np.isnan(h.samples(0, 100000)[1]).all())
        whole = h.stats(0, 100016)
        self.assertEqual((whole["samples"], whole["av"]["max"]), (16, 0.0))
        self.assertTrue(np.isnan(h.view(0, 100016, 10)["values"][:9]).all())


class LiveServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.live, url = start_live("wren serial=GUARD-WREN load_a=1000")
        parts = urlsplit(url)
        cls.port = parts.port
        cls.token = parts.query.split("token=")[1]
        cls.origin = "http://127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        assert stop_live(cls.live) == 0

    def request(self, method, path, body=None, headers=()):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            sent = dict(headers)
            sent.setdefault("Host", "127.0.0.1:%d" % self.port)
            data = json.dumps(body).encode() if body is not None else b""
            if method == "POST":
                sent.setdefault("Content-Length", str(len(data)))
            for k, v in sent.items():
                if v is not None:
                    conn.putheader(k, v)
            conn.endheaders(data)
            reply = conn.getresponse()
            return reply.status, reply.read()
        finally:
            conn.close()

    def control(self, body, path="/control", **headers):
        sent = {"Content-Type": "application/json", "X-Ivx-Token": self.token,
                "Origin": self.origin}
        sent.update({k.replace("_", "-"): v for k, v in headers.items()})
        return self.request("POST", path, body, sent)

    def test_every_page_request_needs_the_host_and_the_token(self):
        token = "token=" + self.token
        cases = []
        for path in ("/", "/data", "/stats?from=0&to=10", "/export.csv?from=0&to=10"):
            glue = "&" if "?" in path else "?"
            cases += [(path, {}, 403), (path + glue + "token=wrong", {}, 403),
                      (path + glue + token, {"Host": "attacker.example:%d" % self.port}, 403),
                      (path + glue + token, {}, 200)]
        cases += [("/other?" + token, {}, 404), ("/?" + token, {"Host": "localhost:%d"
                                                                % self.port}, 200),
                  ("/stats?from=x&to=1&" + token, {}, 400),
                  ("/data?from=10&to=0&" + token, {}, 400),
                  ("/data?from=0&to=10&columns=0&" + token, {}, 400)]
        for path, headers, status in cases:
            with self.subTest(path=path, headers=headers):
                got, body = self.request("GET", path, headers=headers)
                self.assertEqual(got, status, body)
        _, body = self.request("GET", "/?" + token)
        self.assertIn(b"<div id=\"plots\">", body)
        # Self-contained: nothing on the page comes from elsewhere.
        found = re.search(rb"(?i:(src|href|action)\s*=\s*[\"'])|@import|url\(|//[a-z0-9.-]+\.[a-z]",
                          body)
        self.assertIsNone(found, "the page loads %r" % (found and found.group(0)))

    def test_every_change_needs_the_origin_the_token_and_json(self):
        requests = [("/control", {"channel": "a", "mode": "SVMI", "value": 1.5}),
                    ("/reset", {}), ("/record", {"on": True})]
        refused = [
            (dict(Origin="http://attacker.example"), 403),
            (dict(X_Ivx_Token=None), 403),
            (dict(X_Ivx_Token="wrong"), 403),
            (dict(Host="attacker.example"), 403),
            (dict(Content_Type="text/plain"), 415),
        ]
        for path, body in requests:
            for headers, status in refused:
                with self.subTest(path=path, headers=headers):
                    self.assertEqual(self.control(body, path=path, **headers)[0], status)
        self.assertEqual(self.control({}, path="/elsewhere")[0], 404)
        status, reply = self.control({"on": True}, path="/record")
        self.assertEqual((status, json.loads(reply)["error"]),
                         (400, "start ivx live with --record-dir DIR to record"))
        self.assertEqual(self.control({}, path="/reset")[0], 200)

    def state(self):
        _, body = self.request("GET", "/data?token=" + self.token)
        return json.loads(body[4:4 + int.from_bytes(body[:4], "little")])["state"]

    def test_hung_pages_cost_the_run_nothing(self):
        # Pages that stopped reading: one with a long reply it never takes, others stuck in
        # the middle of their request.
        hung = []
        for k in range(8):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=60)
            hung.append(s)
            if k == 0:
                s.sendall(("GET /export.csv?from=0&to=2000000&token=%s HTTP/1.1\r\nHost: "
                           "127.0.0.1:%d\r\n\r\n" % (self.token, self.port)).encode())
            else:
                s.sendall(b"GET /data?token=")
        try:
            before = self.state()
            deadline = time.monotonic() + 90
            while self.state()["samples"] < before["samples"] + 100000 and \
                    time.monotonic() < deadline:
                time.sleep(0.1)
            after = self.state()
            self.assertGreaterEqual(after["samples"], before["samples"] + 100000)
            self.assertEqual(after["dropped"], before["dropped"])
        finally:
            for s in hung:
                s.close()

    def test_a_source_change_is_placed_at_the_sample_that_carries_it(self):
        self.addCleanup(self.control, {"channel": "a", "source": "hiz"})
        deadline = time.monotonic() + 90
        for source in ("1V", "3V"):
            self.assertEqual(self.control({"channel": "a", "source": source})[0], 200)
            while not self.state()["changes"][-1]["placed"] and time.monotonic() < deadline:
                time.sleep(0.05)
        change = self.state()["changes"][-1]
        self.assertEqual((change["source"], change["placed"]), ("3V", True))
        at = change["index"]
        while self.state()["samples"] < at + 10 and time.monotonic() < deadline:
            time.sleep(0.05)
        _, body = self.request("GET", "/export.csv?from=%d&to=%d&token=%s"
                               % (at - 3, at + 3, self.token))
        volts = [float(line.split(",")[1]) for line in body.decode().splitlines()[1:]]
        self.assertEqual(len(volts), 6)
        self.assertTrue(all(abs(v - 1.0) < 0.05 for v in volts[:3]), volts)
        self.assertTrue(all(abs(v - 3.0) < 0.05 for v in volts[3:]), volts)

    def test_sources_refused_change_nothing(self):
        for body, message in (({"channel": "a", "mode": "SVMI", "value": 9}, "out of range"),
                              ({"channel": "c", "mode": "SVMI", "value": 1}, "channel"),
                              ({"channel": "a", "mode": "FAST", "value": 1}, "mode"),
                              ({"channel": "a", "mode": "SVMI", "value": "1"}, "number"),
                              ({"channel": "a", "source": "sine:0V:9V:1Hz"}, "out of range"),
                              ({"channel": "a", "source": "sine:0V:1V:1MHz"}, "needs at least"),
                              ({"channel": "a", "source": "wobble:0V:1V:1Hz"}, "waveform"),
                              ({"channel": "a", "source": "1V", "device": 1}, "device")):
            with self.subTest(body=body):
                status, reply = self.control(body)
                self.assertEqual(status, 400)
                self.assertIn(message, json.loads(reply)["error"])
        # Nothing refused changed the channel; a good request does, with or without Origin.
        status, reply = self.control({"channel": "b", "mode": "HI_Z", "value": None}, Origin=None)
        self.assertEqual(json.loads(reply)["channels"]["a"]["mode"], "HI_Z")
        status, reply = self.control({"channel": "a", "mode": "SVMI", "value": 1.5})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(reply)["channels"]["a"],
                         {"mode": "SVMI", "source": "constant 1.5 V"})
        status, reply = self.control({"channel": "a", "source": "square:1V:2V:50Hz:25%"})
        self.assertEqual(json.loads(reply)["channels"]["a"],
                         {"mode": "SVMI", "source": "square 1 to 2 V at 50 Hz"})
        status, reply = self.control({"channel": "a", "source": "sine:0V:9V:1Hz"})
        self.assertEqual(status, 400)
        state = self.state()
        self.assertEqual(state["channels"][0]["a"]["source"], "square 1 to 2 V at 50 Hz")
        self.assertEqual(state["changes"][-1]["source"], "square:1V:2V:50Hz:25%")


class RecordTest(unittest.TestCase):
    def test_a_recording_of_two_instruments_ends_with_the_run(self):
        from ivx import files
        records = tempfile.TemporaryDirectory()
        self.addCleanup(records.cleanup)
        live, url = start_live("wren serial=REC-ONE load_a=1000; wren serial=REC-TWO",
                               "--device", "REC-ONE", "--device", "REC-TWO", "--source", "a=2V",
                               "--record-dir", records.name, "--record-format", "npz")
        try:
            port, token = urlsplit(url).port, url.split("token=")[1]
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            headers = {"Content-Type": "application/json", "X-Ivx-Token": token}
            conn.request("POST", "/record", json.dumps({"on": True}), headers)
            reply = conn.getresponse()
            self.assertEqual(reply.status, 200, reply.read())
            reply.read()
            deadline = time.monotonic() + 90
            written = [0]
            while min(written) < 20000 and time.monotonic() < deadline:
                conn.request("GET", "/data?token=" + token)
                body = conn.getresponse().read()
                state = json.loads(body[4:4 + int.from_bytes(body[:4], "little")])["state"]
                written = state["recording"]["written"]
                time.sleep(0.1)
            conn.close()
        finally:
            self.assertEqual(stop_live(live), 0)   # Ctrl-C ends the recording too
        [name] = os.listdir(records.name)
        self.assertRegex(name, r"^ivx-live-\d{8}-\d{6}\.npz$")
        one, two = files.read(os.path.join(records.name, name))
        self.assertEqual([one["metadata"]["serial"], two["metadata"]["serial"]],
                         ["REC-ONE", "REC-TWO"])
        self.assertEqual(one["metadata"]["end"], "the run ended")
        self.assertGreaterEqual(len(one["index"]), 20000)
        np.testing.assert_array_equal(one["index"], two["index"])
        self.assertAlmostEqual(float(one["data"][:, 0, 1].mean()), 0.002, delta=0.0001)


if __name__ == "__main__":
    unittest.main()
