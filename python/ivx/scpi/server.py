# The network side: one TCP port per served instrument (SCPI over a raw socket, one message
# per line), a thread per connection, the networks allowed to connect, and the bounds that
# keep floods and slow clients from holding memory or the instrument: the length of a
# message, the replies waiting for a reader, the time a reply may wait to be read.
from __future__ import annotations

import collections
import ipaddress
import logging
import select
import socket
import threading
import time
from typing import Deque, List, Optional, Sequence, Tuple, Union

from .errors import ScpiError
from .session import Session
from .smu import Smu

log = logging.getLogger("ivx.scpi")

MESSAGE_MAX = 256 * 1024  # bytes of one message line
CONNECTIONS_MAX = 16  # connections to one instrument at a time
SEND_TIMEOUT = 30.0  # seconds a reply may wait for the client to read it
Network = Union[ipaddress.IPv4Network, ipaddress.IPv6Network]
# This computer's own address: allowed whatever --allow says.
LOOPBACK: Tuple[Network, ...] = (ipaddress.ip_network("127.0.0.1/32"),
                                 ipaddress.ip_network("::1/128"))


def allowed(address: str, networks: Sequence[Network]) -> bool:
    ip = ipaddress.ip_address(address.split("%")[0])
    if isinstance(ip, ipaddress.IPv6Address) and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    return any(ip in n for n in networks if n.version == ip.version)


class Listener:
    """One served instrument: its listening socket and its connections."""

    def __init__(self, smu: Smu, host: str, port: int, networks: Sequence[Network],
                 off_on_disconnect: bool, idle_timeout: Optional[float]) -> None:
        self.smu = smu
        self.networks = tuple(networks)
        self.off_on_disconnect = off_on_disconnect
        self.idle_timeout = idle_timeout
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.connections: List[socket.socket] = []
        self.closing = False
        self._lock = threading.Lock()

    def start(self) -> None:
        threading.Thread(target=self._accept, daemon=True,
                         name="scpi-%d" % self.port).start()

    def close(self) -> None:
        self.closing = True
        try:
            self.sock.close()
        except OSError:
            pass
        with self._lock:
            for c in self.connections:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _accept(self) -> None:
        while not self.closing:
            try:
                conn, addr = self.sock.accept()
            except OSError:
                if self.closing:
                    return
                time.sleep(0.1)  # e.g. out of file descriptors: try again shortly
                continue
            peer = "%s:%d" % (addr[0], addr[1])
            if not allowed(addr[0], self.networks):
                log.warning("refused %s: not in the allowed networks (%s); --allow adds "
                            "networks", peer, ", ".join(str(n) for n in self.networks))
                conn.close()
                continue
            with self._lock:
                if len(self.connections) >= CONNECTIONS_MAX:
                    log.warning("refused %s: %d connections are open to port %d already",
                                peer, CONNECTIONS_MAX, self.port)
                    conn.close()
                    continue
                self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn, peer), daemon=True,
                             name="scpi-%s" % peer).start()

    def _serve(self, conn: socket.socket, peer: str) -> None:
        session = Session(self.smu, peer)
        log.info("%s connected to %s %s", peer, self.smu.backend.model,
                 self.smu.backend.serial)
        try:
            Connection(conn, session, self.idle_timeout).run(lambda: self.closing)
        except OSError as e:
            log.info("%s: %s", peer, e)
        except Exception:  # noqa: BLE001 - one connection's fault ends only it
            log.exception("connection %s failed", peer)
        finally:
            with self._lock:
                if conn in self.connections:
                    self.connections.remove(conn)
            conn.close()
            controlled = session.release()
            log.info("%s disconnected", peer)
            if controlled and self.off_on_disconnect and not self.closing:
                try:
                    with self.smu.lock:
                        self.smu.backend.off()
                        for c in self.smu.channels:
                            c.output = False
                    log.info("outputs of %s %s switched off", self.smu.backend.model,
                             self.smu.backend.serial)
                except Exception as e:  # noqa: BLE001
                    log.warning("switching the outputs off failed: %s", e)


class Connection:
    """The byte stream of one client: lines in, replies out, without blocking on either.
    A reply not yet begun when the next message arrives is dropped (-410, Query
    INTERRUPTED), so a client that writes and never reads holds one reply at most."""

    def __init__(self, sock: socket.socket, session: Session,
                 idle_timeout: Optional[float]) -> None:
        self.sock = sock
        self.session = session
        self.idle_timeout = idle_timeout
        self.inbuf = bytearray()
        self.sending = bytearray()  # the reply being sent
        self.waiting: Deque[bytes] = collections.deque()  # replies not begun
        self.discarding = False  # within an over-long message, until its end
        self.progress = time.monotonic()
        self.heard = time.monotonic()

    def run(self, stop) -> None:
        self.sock.setblocking(False)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while not stop():
            writing = bool(self.sending or self.waiting)
            r, w, _ = select.select([self.sock], [self.sock] if writing else [], [], 0.5)
            now = time.monotonic()
            if r:
                try:
                    data = self.sock.recv(65536)
                except BlockingIOError:
                    data = None
                if data == b"":
                    return
                if data:
                    self.heard = now
                    self._received(data)
            if w or self.waiting:
                self._send()
            if self.sending and now - self.progress > SEND_TIMEOUT:
                log.warning("%s read no reply for %g s: disconnected", self.session.peer,
                            SEND_TIMEOUT)
                return
            if self.idle_timeout and now - self.heard > self.idle_timeout:
                log.info("%s idle for %g s: disconnected", self.session.peer,
                         self.idle_timeout)
                return

    def _received(self, data: bytes) -> None:
        self.inbuf += data
        while True:
            end = self.inbuf.find(b"\n")
            if end < 0:
                if len(self.inbuf) > MESSAGE_MAX:
                    self.inbuf.clear()
                    self._overlong()
                    self.discarding = True
                return
            line = bytes(self.inbuf[:end])
            del self.inbuf[:end + 1]
            if self.discarding:
                self.discarding = False
            elif len(line) > MESSAGE_MAX:
                self._overlong()
            else:
                self._message(line)

    def _overlong(self) -> None:
        if not self.discarding:
            self.session.report(ScpiError(-363, "a message longer than %d bytes"
                                          % MESSAGE_MAX))

    def _message(self, line: bytes) -> None:
        if self.waiting:
            self.waiting.clear()
            self.session.report(ScpiError(-410, "a new message came before the reply "
                                                "was read"))
        text = line.decode("latin-1")
        if text.endswith("\r"):
            text = text[:-1]
        reply = self.session.execute(text)
        if reply:
            self.waiting.append(reply)
            self._send()

    def _send(self) -> None:
        while True:
            if not self.sending:
                if not self.waiting:
                    return
                self.sending = bytearray(self.waiting.popleft())
            try:
                n = self.sock.send(self.sending)
            except (BlockingIOError, InterruptedError):
                return
            if n <= 0:
                return
            del self.sending[:n]
            self.progress = time.monotonic()


class Server:
    """Every served instrument on its port: `base_port` for the first, the next ports for
    the others (0: ports the system chooses)."""

    def __init__(self, smus: Sequence[Smu], host: str, base_port: int,
                 networks: Sequence[Network], off_on_disconnect: bool = False,
                 idle_timeout: Optional[float] = None) -> None:
        self.listeners: List[Listener] = []
        try:
            for k, smu in enumerate(smus):
                port = base_port + k if base_port else 0
                self.listeners.append(Listener(smu, host, port, networks,
                                               off_on_disconnect, idle_timeout))
        except BaseException:
            self.close()
            raise

    def start(self) -> None:
        for listener in self.listeners:
            listener.start()

    def close(self) -> None:
        for listener in self.listeners:
            listener.close()
