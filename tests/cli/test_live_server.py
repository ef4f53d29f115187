# The live view's server without a browser: every request must name the server as its Host and
# carry the run's token, control requests must come from the page's own origin as JSON, and a
# refused value changes nothing; also the plot's min/max reduction of a stream into columns.
import http.client
import json
import unittest
from urllib.parse import urlsplit

import numpy as np

from ivx.cli.envelope import Envelope
from livepage import start_live, stop_live


class EnvelopeTest(unittest.TestCase):
    def test_columns_hold_min_and_max_and_gaps_for_dropped_samples(self):
        env = Envelope(columns=4, per_column=3)
        values = np.arange(20, dtype=np.float32).reshape(5, 4)  # 5 samples of 4 quantities
        first = env.add(values)
        self.assertEqual(first, [[0, 1, 2, 3, 8, 9, 10, 11]])  # samples 0-2; 3-4 wait
        second = env.add(values[:1] + 100, dropped=4)
        # samples 3, 4 and two lost ones; then two lost ones and the new sample.
        self.assertEqual(second[0][:4], [None] * 4)
        self.assertEqual(second[1][:4], [None] * 4)
        self.assertEqual(len(env.history), 3)
        env.add(np.zeros((9, 4), np.float32))
        self.assertEqual(len(env.history), 4)  # the window keeps the newest columns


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

    def control(self, body, **headers):
        sent = {"Content-Type": "application/json", "X-Ivx-Token": self.token,
                "Origin": self.origin}
        sent.update({k.replace("_", "-"): v for k, v in headers.items()})
        return self.request("POST", "/control", body, sent)

    def test_page_and_events_need_the_host_and_the_token(self):
        page = "/?token=" + self.token
        cases = [
            ("/", {}, 403),
            ("/?token=wrong", {}, 403),
            (page, {"Host": "attacker.example:%d" % self.port}, 403),
            (page, {"Host": "localhost:%d" % self.port}, 200),
            ("/events?token=nope", {}, 403),
            ("/other?token=" + self.token, {}, 404),
            (page, {}, 200),
        ]
        for path, headers, status in cases:
            with self.subTest(path=path, headers=headers):
                got, body = self.request("GET", path, headers=headers)
                self.assertEqual(got, status, body)
        _, body = self.request("GET", page)
        self.assertIn(b"<canvas id=\"voltage-plot\"", body)
        # Self-contained: nothing on the page comes from elsewhere.
        self.assertNotRegex(body, rb"(?i)(src|href)\s*=|@import|url\(|//[a-z0-9.-]+\.[a-z]")

    def test_control_guards_and_effect(self):
        a = {"channel": "a", "mode": "SVMI", "value": 1.5}
        refused = [
            (dict(Origin="http://attacker.example"), 403),
            (dict(X_Ivx_Token=None), 403),
            (dict(X_Ivx_Token="wrong"), 403),
            (dict(Host="attacker.example"), 403),
            (dict(Content_Type="text/plain"), 415),
        ]
        for headers, status in refused:
            with self.subTest(headers=headers):
                self.assertEqual(self.control(a, **headers)[0], status)
        for body, message in (({"channel": "a", "mode": "SVMI", "value": 9}, "out of range"),
                              ({"channel": "c", "mode": "SVMI", "value": 1}, "channel"),
                              ({"channel": "a", "mode": "FAST", "value": 1}, "mode"),
                              ({"channel": "a", "mode": "SVMI", "value": "1"}, "number")):
            with self.subTest(body=body):
                status, reply = self.control(body)
                self.assertEqual(status, 400)
                self.assertIn(message, json.loads(reply)["error"])
        # Nothing refused changed the channel; a good request does, with or without Origin.
        status, reply = self.control({"channel": "b", "mode": "HI_Z", "value": None}, Origin=None)
        self.assertEqual(json.loads(reply)["channels"]["a"]["mode"], "HI_Z")
        status, reply = self.control(a)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(reply)["channels"]["a"],
                         {"mode": "SVMI", "source": "constant 1.5 V"})


if __name__ == "__main__":
    unittest.main()
