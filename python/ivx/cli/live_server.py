"""The HTTP side of `ivx live`, on 127.0.0.1 only: the page, the plot data of a span of the run
(binary, drawn by the page), statistics of a span, the visible span as CSV, and the page's
requests to set a source, reset the accumulators and start or stop a recording. Every request
passes the same guard: this server's Host, the run's token, and for a change the page's own
origin and a JSON body."""

import hmac
import json
import os
import socket
import struct
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Dict, Optional
from urllib.parse import parse_qs, urlsplit

import numpy as np

HOST = "127.0.0.1"
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "live_page.html")
MOST_COLUMNS = 8192
EXPORT_SAMPLES = 2_000_000   # the most sample lines one export gives; beyond, the columns
POST_BYTES = 4096


class LiveServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port: int, panel, token: str) -> None:
        self.panel = panel
        self.token = token
        super().__init__((HOST, port), Handler)
        self.allowed_hosts = {"%s:%d" % (h, self.server_port) for h in (HOST, "localhost")}
        self.allowed_origins = {"http://" + h for h in self.allowed_hosts}

    @property
    def url(self) -> str:
        return "http://%s:%d/?token=%s" % (HOST, self.server_port, self.token)


class BadRequest(ValueError):
    pass


def _integer(query: Dict[str, list], name: str, default: Optional[int] = None) -> int:
    text = query.get(name, [None])[0]
    if text is None:
        if default is None:
            raise BadRequest("%s is missing" % name)
        return default
    try:
        return int(text)
    except ValueError:
        raise BadRequest("%s must be a whole number" % name) from None


class Handler(BaseHTTPRequestHandler):
    """Every request must name this server as its Host (no DNS rebinding) and carry the run's
    token (in the query of a GET, in X-Ivx-Token of a POST); a POST must also come from the
    page's own origin as JSON, which a page of another site cannot send without the browser
    asking first, and is never allowed to."""

    server: LiveServer
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args) -> None:  # the terminal stays quiet
        pass

    def setup(self) -> None:
        super().setup()
        # A reply goes out as headers and body: without this the second waits for the
        # page's delayed acknowledgement of the first, some 40 ms a frame.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def _reply(self, status: int, body: bytes, kind: str, **headers: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        for k, v in headers.items():
            self.send_header(k.replace("_", "-"), v)
        self.end_headers()
        self.wfile.write(body)

    def _refuse(self, status: int, text: str) -> None:
        self._reply(status, (text + "\n").encode(), "text/plain; charset=utf-8")

    def _json(self, status: int, value) -> None:
        self._reply(status, json.dumps(value).encode(), "application/json")

    def _token_ok(self, given: Optional[str]) -> bool:
        return given is not None and hmac.compare_digest(given.encode(), self.server.token.encode())

    def _host_ok(self) -> bool:
        if self.headers.get("Host") not in self.server.allowed_hosts:
            self._refuse(403, "unknown host")
            return False
        return True

    def do_GET(self) -> None:
        if not self._host_ok():
            return
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        tokens = query.get("token")
        if not self._token_ok(tokens[0] if tokens else None):
            self._refuse(403, "open the address that 'ivx live' printed (it carries the token)")
            return
        route = {"/": self._page, "/data": self._data, "/stats": self._stats,
                 "/export.csv": self._export}.get(url.path)
        if route is None:
            self._refuse(404, "not found")
            return
        try:
            route(query)
        except BadRequest as e:
            self._refuse(400, str(e))
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _page(self, query) -> None:
        with open(PAGE, "rb") as f:
            body = f.read()
        self._reply(200, body, "text/html; charset=utf-8", X_Frame_Options="DENY",
                    Content_Security_Policy="default-src 'none'; script-src 'unsafe-inline'; "
                    "style-src 'unsafe-inline'; connect-src 'self'; img-src data: blob:; "
                    "frame-ancestors 'none'")

    def _span(self, query):
        i0, i1 = _integer(query, "from"), _integer(query, "to")
        if not 0 <= i1 - i0 <= 1 << 50:
            raise BadRequest("the span from %d to %d is not one" % (i0, i1))
        return i0, i1

    def _data(self, query) -> None:
        """A little-endian uint32 length, that many bytes of JSON (the panel's state and, per
        instrument, what the arrays are), padding to 4 bytes, then the float32 arrays."""
        panel = self.server.panel
        header = {"state": panel.state()}
        arrays = []
        if "from" in query:
            i0, i1 = self._span(query)
            columns = _integer(query, "columns", 1000)
            if not 1 <= columns <= MOST_COLUMNS:
                raise BadRequest("columns must lie from 1 to %d" % MOST_COLUMNS)
            views, offset = [], 0
            for history in panel.histories:
                view = history.view(i0, i1, columns)
                values = np.ascontiguousarray(view["values"], dtype="<f4")
                views.append({"kind": view["kind"], "first": int(view.get("first", i0)),
                              "rows": len(values), "offset": offset})
                offset += values.size
                arrays.append(values.tobytes())
            header["views"] = views
        text = json.dumps(header).encode()
        text += b" " * (-(len(text) + 4) % 4)
        self._reply(200, struct.pack("<I", len(text)) + text + b"".join(arrays),
                    "application/octet-stream")

    def _stats(self, query) -> None:
        i0, i1 = self._span(query)
        self._json(200, {"from": i0, "to": i1,
                         "instruments": [h.stats(i0, i1) for h in self.server.panel.histories]})

    def _export(self, query) -> None:
        i0, i1 = self._span(query)
        columns = _integer(query, "columns", 1000)
        if not 1 <= columns <= MOST_COLUMNS:
            raise BadRequest("columns must lie from 1 to %d" % MOST_COLUMNS)
        body = self.server.panel.export_csv(i0, i1, columns, EXPORT_SAMPLES).encode()
        self._reply(200, body, "text/csv; charset=utf-8",
                    Content_Disposition='attachment; filename="ivx-live-window.csv"')

    def do_POST(self) -> None:
        if not self._host_ok():
            return
        origin = self.headers.get("Origin")
        if origin is not None and origin not in self.server.allowed_origins:
            self._refuse(403, "requests from other sites are refused")
            return
        if not self._token_ok(self.headers.get("X-Ivx-Token")):
            self._refuse(403, "missing or wrong token")
            return
        panel = self.server.panel
        actions: Dict[str, Callable] = {"/control": panel.control, "/reset": panel.reset,
                                        "/record": panel.record}
        action = actions.get(urlsplit(self.path).path)
        if action is None:
            self._refuse(404, "not found")
            return
        if self.headers.get_content_type() != "application/json":
            self._refuse(415, "send application/json")
            return
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if not 0 <= length <= POST_BYTES:
            self._refuse(400, "bad request length")
            return
        try:
            request = json.loads(self.rfile.read(length) or b"null")
            reply: Dict[str, Any] = {"ok": True}
            reply.update(action(request))
            status = 200
        except (ValueError, TypeError, KeyError) as e:
            status, reply = 400, {"ok": False, "error": str(e)}
        except Exception as e:  # noqa: BLE001 - the instrument's own failure, shown on the page
            status, reply = 500, {"ok": False, "error": str(e)}
        self._json(status, reply)
