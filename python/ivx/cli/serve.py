"""`ivx serve`: every instrument found (or those --device names, or --virtual ones) as a
network instrument that SCPI clients drive: one TCP port per instrument from --port on, on
127.0.0.1 unless --listen says otherwise, until SIGINT or SIGTERM."""

import ipaddress
import logging
import signal
import sys
import threading

from .common import UsageError, add_message_options, fail, note

DEFAULT_PORT = 5025


def add_parser(commands, common) -> None:
    p = commands.add_parser(
        "serve", help="serve the instruments to SCPI clients over the network",
        description="Serve each instrument as a SCPI instrument on its own TCP port (raw "
                    "socket, one message per line): PyVISA resource "
                    "TCPIP::HOST::PORT::SOCKET. Runs until interrupted.")
    where = p.add_argument_group("instrument")
    where.add_argument("--device", metavar="SERIAL", action="append",
                       help="serve this instrument (serial number or a unique prefix); "
                            "repeat for several (default: every instrument found)")
    where.add_argument("--virtual", metavar="DESC",
                       help='serve virtual instruments, described as IVXSIM_DEVICES does, '
                            'e.g. "wren load_a=1000; heron"')
    add_message_options(p)
    p.add_argument("--port", type=port_number, default=DEFAULT_PORT, metavar="PORT",
                   help="the port of the first instrument, the next ones follow "
                        "(default %d; 0: ports the system chooses)" % DEFAULT_PORT)
    p.add_argument("--listen", metavar="ADDRESS",
                   help="the address to listen on (default 127.0.0.1, this computer only)")
    p.add_argument("--allow", metavar="NETWORK", action="append", type=network,
                   help="with --listen: a network allowed to connect, e.g. 192.168.1.0/24 "
                        "(repeat for several; default: this computer only)")
    p.add_argument("--off-on-disconnect", action="store_true",
                   help="switch the outputs off when the controlling client disconnects "
                        "(default: they keep their state)")
    p.add_argument("--idle-timeout", type=seconds, metavar="SECONDS",
                   help="disconnect a client silent for this long (default: never)")
    p.set_defaults(run=run)


def port_number(text: str) -> int:
    import argparse
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a port number" % text) from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("a port is 0 to 65535, not %d" % value)
    return value


def network(text: str):
    import argparse
    try:
        return ipaddress.ip_network(text.strip(), strict=False)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a network such as 192.168.1.0/24 "
                                         "or an address" % text) from None


def seconds(text: str) -> float:
    import argparse
    from .values import parse_seconds
    try:
        value = parse_seconds(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    if value > 1e6:
        raise argparse.ArgumentTypeError("at most 1e6 seconds")
    return value


def run(args) -> int:
    import ivx
    from ivx.scpi.backend import Backend
    from ivx.scpi.server import LOOPBACK, Server
    from ivx.scpi.smu import Smu

    if args.allow and args.listen is None:
        raise UsageError("--allow needs --listen: on 127.0.0.1 only this computer connects")
    listen = "127.0.0.1" if args.listen is None else args.listen
    try:
        ipaddress.ip_address(listen)
    except ValueError:
        raise UsageError("--listen takes an IP address, not %r" % listen) from None
    networks = list(LOOPBACK) + list(args.allow or [])
    found = ivx.scan(virtual=args.virtual)
    if args.device:
        serials = list(dict.fromkeys(args.device))
    else:
        serials = [i.serial for i in found]
        if not serials:
            return fail("serve", "no instrument is connected")
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("ivx serve: %(message)s"))
    scpi_log = logging.getLogger("ivx.scpi")
    scpi_log.addHandler(handler)
    scpi_log.setLevel(logging.INFO)
    scpi_log.propagate = False

    import time
    epoch = time.monotonic()
    instruments = []
    try:
        for serial in serials:
            instruments.append(ivx.open(serial, virtual=args.virtual))
        smus = [Smu(Backend(inst, epoch)) for inst in instruments]
        try:
            server = Server(smus, listen, args.port, networks, args.off_on_disconnect,
                            args.idle_timeout)
        except OSError as e:
            return fail("serve", "cannot listen on %s port %d: %s"
                        % (listen, args.port, e.strerror or e))
        if args.listen is not None:
            note("serve", "warning: SCPI has no authentication: whoever reaches %s from "
                 "the allowed networks (%s) can drive the instruments; prefer an SSH "
                 "tunnel to a server on 127.0.0.1" % (
                     listen, ", ".join(str(n) for n in networks)))
        server.start()
        host = listen if ":" not in listen else "[%s]" % listen
        for inst, listener in zip(instruments, server.listeners):
            print("serving %s %s on TCPIP::%s::%d::SOCKET" % (inst.model, inst.serial,
                                                               host, listener.port))
        sys.stdout.flush()
        wait_for_signal()
        server.close()
        return 0
    finally:
        for inst in instruments:
            inst.close()


def wait_for_signal() -> None:
    done = threading.Event()

    def stop(signum, frame):
        done.set()
    previous = signal.signal(signal.SIGTERM, stop)
    try:
        while not done.wait(0.5):
            pass
    except KeyboardInterrupt:
        pass
    finally:
        signal.signal(signal.SIGTERM, previous)
