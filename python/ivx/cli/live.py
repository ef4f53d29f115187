"""`ivx live`: a page on 127.0.0.1 that plots the running stream of both channels (the min/max
envelope of each pixel column, updated 20 times a second over server-sent events) with the
latest values as numbers and controls to set each channel's mode and constant output.
Standard library HTTP server; the page (live_page.html) loads nothing from elsewhere."""

import hmac
import json
import os
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Dict, List, Optional, Tuple
from urllib.parse import parse_qs, urlsplit

import numpy as np
from ivx.channel import UNITS

from .common import (PORT, RATE, RATE_HELP, SECONDS, UsageError, fail, note, open_instrument,
                     rate_for)
from .envelope import Envelope
from .writers import block_values

HOST = "127.0.0.1"
COLUMNS = 600             # plot columns, one pixel each
UPDATE_INTERVAL = 0.05    # seconds between two updates sent to the page
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "live_page.html")


def add_parser(commands, common) -> None:
    p = commands.add_parser(
        "live", parents=[common], help="plot the stream live in a web browser",
        description="Stream both channels and serve a page on %s that plots them live, "
                    "shows the latest values and sets each channel's mode and output. "
                    "Open the address it prints; Ctrl-C stops." % HOST)
    p.add_argument("--rate", type=RATE, metavar="R", help=RATE_HELP)
    p.add_argument("--port", type=PORT, default=8765, metavar="P",
                   help="TCP port on %s (default 8765; 0 picks a free one)" % HOST)
    p.add_argument("--window", type=SECONDS, default=2.0, metavar="T",
                   help="seconds the plot spans (default 2)")
    p.set_defaults(run=run)


class Hub:
    """What the stream reader hands to the page: the plot columns, the latest values and
    the channel settings, as numbered updates that each page connection waits for."""

    def __init__(self, config: dict, envelope: Envelope) -> None:
        self.config = config
        self.envelope = envelope
        self.changed = threading.Condition()
        self.seq = 0
        self.updates: List[Tuple[int, Any]] = []  # (seq, message) of the most recent updates
        self.state: Dict[str, Any] = {}  # channel settings and counters, sent with every update
        self.finished: Optional[str] = None

    def publish(self, columns, latest, **state) -> None:
        with self.changed:
            self.seq += 1
            self.state.update(state)
            message = {"seq": self.seq, "columns": columns, "latest": latest}
            message.update(self.state)
            self.updates.append((self.seq, message))
            del self.updates[:-40]
            self.changed.notify_all()

    def finish(self, reason: str) -> None:
        with self.changed:
            self.finished = reason
            self.changed.notify_all()

    def snapshot(self) -> dict:
        with self.changed:
            message = {"seq": self.seq, "config": self.config,
                       "history": list(self.envelope.history), "latest": None}
            message.update(self.state)
            return message

    def wait(self, after: int, timeout: float):
        """Updates newer than `after`; None when a page fell so far behind that it needs a
        snapshot; [] at the end or after `timeout`."""
        with self.changed:
            self.changed.wait_for(lambda: self.seq > after or self.finished, timeout)
            newer = [m for s, m in self.updates if s > after]
            if self.seq > after and (not newer or newer[0]["seq"] != after + 1):
                return None
            return newer


class LiveServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port: int, hub: Hub, controls, token: str) -> None:
        self.hub = hub
        self.controls = controls
        self.token = token
        super().__init__((HOST, port), Handler)
        self.allowed_hosts = {"%s:%d" % (h, self.server_port) for h in (HOST, "localhost")}
        self.allowed_origins = {"http://" + h for h in self.allowed_hosts}

    @property
    def url(self) -> str:
        return "http://%s:%d/?token=%s" % (HOST, self.server_port, self.token)


class Handler(BaseHTTPRequestHandler):
    """The page, its event stream and its control endpoint. Every request must name this
    server as its Host (no DNS rebinding) and carry the run's token; a control request must
    also come from the page's own origin as JSON, which a page of another site cannot send
    without the browser asking first, and is never allowed to."""

    server: LiveServer
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args) -> None:  # the terminal stays quiet
        pass

    def _refuse(self, status: int, text: str) -> None:
        body = (text + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _token_ok(self, given: Optional[str]) -> bool:
        return given is not None and hmac.compare_digest(given.encode(), self.server.token.encode())

    def _guard(self) -> bool:
        if self.headers.get("Host") not in self.server.allowed_hosts:
            self._refuse(403, "unknown host")
            return False
        return True

    def do_GET(self) -> None:
        if not self._guard():
            return
        url = urlsplit(self.path)
        token: Optional[str] = parse_qs(url.query).get("token", [""])[0] or None
        if not self._token_ok(token):
            self._refuse(403, "open the address that 'ivx live' printed (it carries the token)")
            return
        if url.path == "/":
            self._page()
        elif url.path == "/events":
            self._events()
        else:
            self._refuse(404, "not found")

    def _page(self) -> None:
        with open(PAGE, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Frame-Options", "DENY")
        self.send_header("Content-Security-Policy",
                         "default-src 'none'; script-src 'unsafe-inline'; "
                         "style-src 'unsafe-inline'; connect-src 'self'; "
                         "frame-ancestors 'none'")
        self.end_headers()
        self.wfile.write(body)

    def _events(self) -> None:
        hub = self.server.hub
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.close_connection = True
        try:
            snapshot = hub.snapshot()
            self._send("snapshot", snapshot)
            seq = snapshot["seq"]
            while hub.finished is None:
                updates = hub.wait(seq, timeout=1.0)
                if updates is None:
                    snapshot = hub.snapshot()
                    self._send("snapshot", snapshot)
                    seq = snapshot["seq"]
                    continue
                for message in updates:
                    self._send("update", message)
                    seq = message["seq"]
                if not updates:
                    self.wfile.write(b": idle\n\n")
                    self.wfile.flush()
            self._send("finished", {"reason": hub.finished})
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _send(self, event: str, message: dict) -> None:
        self.wfile.write(("event: %s\ndata: %s\n\n" % (event, json.dumps(message))).encode())
        self.wfile.flush()

    def do_POST(self) -> None:
        if not self._guard():
            return
        origin = self.headers.get("Origin")
        if origin is not None and origin not in self.server.allowed_origins:
            self._refuse(403, "requests from other sites are refused")
            return
        if not self._token_ok(self.headers.get("X-Ivx-Token")):
            self._refuse(403, "missing or wrong token")
            return
        if urlsplit(self.path).path != "/control":
            self._refuse(404, "not found")
            return
        if self.headers.get_content_type() != "application/json":
            self._refuse(415, "send application/json")
            return
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if not 0 <= length <= 4096:
            self._refuse(400, "bad request length")
            return
        try:
            request = json.loads(self.rfile.read(length) or b"null")
            result = self.server.controls(request)
            status, reply = 200, {"ok": True, "channels": result}
        except (ValueError, TypeError, KeyError) as e:
            status, reply = 400, {"ok": False, "error": str(e)}
        except Exception as e:  # noqa: BLE001 - the instrument's own failure, shown on the page
            status, reply = 500, {"ok": False, "error": str(e)}
        body = json.dumps(reply).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Controls:
    """Applies the page's control requests to the instrument, one at a time."""

    def __init__(self, inst, on_change) -> None:
        self.inst = inst
        self.lock = threading.Lock()
        self.on_change = on_change

    def settings(self) -> dict:
        out = {}
        for ch in self.inst.channels:
            out[ch.name.lower()] = {"mode": ch.mode.name, "source": ch.describe_source()}
        return out

    def __call__(self, request) -> dict:
        import ivx
        if not isinstance(request, dict):
            raise ValueError("send an object with channel, mode and value")
        name = request.get("channel")
        if name not in ("a", "b"):
            raise ValueError("channel must be \"a\" or \"b\"")
        mode: Any = request.get("mode")
        if mode not in ivx.Mode.__members__:
            raise ValueError("mode must be one of %s" % ", ".join(ivx.Mode.__members__))
        value: Any = request.get("value")
        if mode != "HI_Z" and (isinstance(value, bool) or not isinstance(value, (int, float))):
            raise ValueError("value must be a number (volts in SVMI, amperes in SIMV)")
        channel = self.inst.channels["ab".index(name)]
        with self.lock:
            if mode == "HI_Z":
                channel.mode = ivx.Mode.HI_Z
            else:
                # Checked before the mode changes, so a refused value changes nothing.
                lo, hi = channel.value_range(ivx.Mode[mode])
                unit = UNITS[ivx.Mode[mode]]
                if not lo <= value <= hi:
                    raise ValueError("%g %s is out of range in %s: %g to %g %s"
                                     % (value, unit, mode, lo, hi, unit))
                channel.mode = ivx.Mode[mode]
                channel.constant(float(value))
            settings = self.settings()
        self.on_change(settings)
        return settings


def run(args) -> int:
    with open_instrument(args) as inst:
        asked = rate_for(inst, args.rate)
        rate = inst.actual_rate(asked)  # what the instrument runs at: the view's time axis
        per_column = max(1, int(round(args.window * rate / COLUMNS)))
        envelope = Envelope(COLUMNS, per_column)
        config = {"serial": inst.serial, "model": inst.model, "rate": rate,
                  "columns": COLUMNS, "per_column": per_column,
                  "window": COLUMNS * per_column / rate}
        hub = Hub(config, envelope)
        controls = Controls(inst, lambda settings: hub.publish([], None, channels=settings))
        hub.state.update(channels=controls.settings(), dropped=0)
        try:
            server = LiveServer(args.port, hub, controls, secrets.token_urlsafe(18))
        except OSError as e:
            raise UsageError("cannot serve on %s port %d: %s" % (HOST, args.port, e.strerror))
        stop = threading.Event()
        failure: List[BaseException] = []
        stream = inst.stream(rate=asked, on_drop="ignore", block_samples=max(16, int(rate / 50)))
        reader = threading.Thread(target=read_stream, name="ivx live reader",
                                  args=(stream, hub, envelope, stop, failure), daemon=True)
        web = threading.Thread(target=server.serve_forever, name="ivx live server",
                               kwargs={"poll_interval": 0.2}, daemon=True)
        reader.start()
        web.start()
        note("live", "%s %s at %g samples per second: open %s (Ctrl-C stops)"
             % (inst.model, inst.serial, rate, server.url))
        sys.stderr.flush()
        try:
            while not stop.wait(0.2):
                pass
        except KeyboardInterrupt:
            pass
        finally:
            stop.set()
            reader.join(5.0)
            hub.finish("the stream has ended" if not failure else str(failure[0]))
            server.shutdown()
            server.server_close()
    if failure:
        return fail("live", str(failure[0]))
    return 0


def read_stream(stream, hub: Hub, envelope: Envelope, stop: threading.Event, failure) -> None:
    """The reader thread: blocks of the stream into plot columns and updates, until `stop`.
    The latest values are the means since the previous update."""
    pending, dropped, total, count = [], 0, np.zeros(4), 0
    last = time.monotonic()
    try:
        with stream:
            for block in stream:
                values = block_values(block.voltage, block.current)
                dropped += block.dropped
                pending.extend(envelope.add(values, block.dropped))
                total += values.sum(axis=0, dtype=np.float64)
                count += len(values)
                now = time.monotonic()
                if now - last >= UPDATE_INTERVAL and count:
                    mean = total / count
                    latest = {"a": [float(mean[0]), float(mean[1])],
                              "b": [float(mean[2]), float(mean[3])]}
                    hub.publish(pending, latest, dropped=dropped, samples=block.index + len(block))
                    pending, total, count, last = [], np.zeros(4), 0, now
                if stop.is_set():
                    break
    except Exception as e:  # noqa: BLE001 - ends the live view with the reason
        failure.append(e)
    finally:
        stop.set()
