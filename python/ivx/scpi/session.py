# One connection's view of a served instrument: it runs each message line through the
# command tree, answers the queries, keeps its own error queue, status registers and reply
# format, and asks for control of the instrument before a command changes it. Failures of a
# command become error entries; nothing a client sends ends the connection.
from __future__ import annotations

import logging
from typing import List, Optional, Sequence, Tuple

from .. import errors as ivx_errors
from . import readings as rd
from .errors import (ESR_OPC, ErrorQueue, ScpiError, esr_bit, format_entry)
from .smu import Smu, build
from .syntax import Param, choice, count, no_params, numeric, parse_unit, split_units
from .tree import Command, Node, Tree

log = logging.getLogger("ivx.scpi")
MAKER = "libivx"


class Session:
    """One client connection to one instrument (`smu`). `execute(line)` runs one message
    and returns its reply line (b"" when it holds no query)."""

    def __init__(self, smu: Smu, peer: str = "") -> None:
        self.smu = smu
        self.peer = peer
        self.errors = ErrorQueue()
        self.esr = 0
        self.ese = 0
        self.sre = 0
        self.measurement_enable = 0
        self.data = "ASCii"
        self.big_endian = True
        self.elements: Tuple[str, ...] = ("VOLTage", "CURRent")

    # --- errors, control ---

    def report(self, error: ScpiError) -> None:
        self.errors.push(*error.entry())
        self.esr |= esr_bit(error.code)

    def take_control(self) -> None:
        """Makes this connection the controlling one, or raises -203 if another is."""
        holder = self.smu.controller
        if holder is None:
            self.smu.controller = self
            log.info("%s controls %s %s", self.peer or "a client", self.smu.backend.model,
                     self.smu.backend.serial)
        elif holder is not self:
            raise ScpiError(-203, "another connection controls this instrument; "
                                  "queries are allowed")

    def release(self) -> bool:
        """The connection ended; True if it was the controlling one."""
        if self.smu.controller is self:
            self.smu.controller = None
            return True
        return False

    # --- replies ---

    def reply_values(self, values: Sequence[float]) -> bytes:
        return rd.encode(values, self.data, self.big_endian)

    # --- execution ---

    def execute(self, line: str) -> bytes:
        replies: List[bytes] = []
        node: Node = TREE.root
        channel = 0
        for text in split_units(line):
            try:
                unit = parse_unit(text)
                if unit.common:
                    command = TREE.common.get(unit.common)
                    if command is None:
                        raise ScpiError(-113, "*" + unit.common)
                    ch = 0
                else:
                    start = TREE.root if unit.absolute else node
                    command, node, ch = TREE.find(start, unit.mnemonics,
                                                  0 if unit.absolute else channel)
                    channel = ch
                reply = self._run(command, unit.query, ch, unit.params)
                if isinstance(reply, bytes):
                    replies.append(reply)
                elif isinstance(reply, str):
                    replies.append(reply.encode("ascii"))
            except ScpiError as e:
                self.report(e)
                node, channel = TREE.root, 0
            except ValueError as e:  # the package refused a value
                self.report(ScpiError(-222, str(e)))
            except ivx_errors.Disconnected as e:
                self.report(ScpiError(-241, str(e)))
            except ivx_errors.Error as e:
                self.report(ScpiError(-240, str(e)))
            except Exception as e:  # noqa: BLE001 - a fault here must not end the server
                log.exception("command %r failed", text[:80])
                self.report(ScpiError(-200, "%s: %s" % (type(e).__name__, e)))
        return b";".join(replies) + b"\n" if replies else b""

    def _run(self, command: Command, query: bool, ch: int,
             params: Sequence[Param]) -> Optional[object]:
        if query:
            if command.query is None:
                raise ScpiError(-113, "%s is a command, not a query" % command.header)
            with self.smu.lock:
                return command.query(self, ch, params)
        if command.write is None:
            raise ScpiError(-113, "%s is a query only" % command.header)
        with self.smu.lock:
            if command.changes:
                self.take_control()
            command.write(self, ch, params)
        return None


# --- common commands and the connection's own settings ---

def idn_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    b = s.smu.backend
    return ",".join(x.replace(",", " ").replace(";", " ").strip() or "0"
                    for x in (MAKER, b.model, b.serial, b.firmware))


def rst(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p)
    s.smu.backend.off()
    s.smu.reset()


def cls(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p)
    s.errors.clear()
    s.esr = 0


def opc(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p)
    s.esr |= ESR_OPC  # every command has completed when the next one is read


def opc_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return "1"


def wai(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p)


def esr_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    value, s.esr = s.esr, 0
    return str(value)


def register(name: str, top: int = 255) -> Tuple[object, object]:
    def write(s: Session, ch: int, p: Sequence[Param]) -> None:
        no_params(p, 1)
        setattr(s, name, count(p, 0, 0, top, 0))

    def query(s: Session, ch: int, p: Sequence[Param]) -> str:
        no_params(p)
        return str(getattr(s, name))
    return write, query


def stb_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    """Bit 0: the buffer is full; 2: an error is queued; 5: an enabled event is set;
    6: a bit enabled by *SRE is set."""
    no_params(p)
    stb = (1 if s.smu.buffer_full else 0) | (4 if len(s.errors) else 0) | (
        32 if s.esr & s.ese else 0)
    if stb & s.sre & ~64:
        stb |= 64
    return str(stb)


def tst_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return "0"


def error_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return format_entry(s.errors.pop())


def error_all_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    entries = [s.errors.pop() for _ in range(len(s.errors))] or [s.errors.pop()]
    return ",".join(format_entry(e) for e in entries)


def error_count_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return str(len(s.errors))


def queue_clear(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p)
    s.errors.clear()


def version_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return "1999.0"


def status_preset(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p)
    s.ese = 0


def form_data(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 2)
    kind = choice(p, 0, ("ASCii", "REAL"))
    if kind == "REAL":
        bits = numeric(p, 1) if len(p) > 1 else 32
        if bits not in (32.0, 64.0):
            raise ScpiError(-224, "REAL,32 or REAL,64")
        s.data = "REAL,%d" % int(bits)
    elif len(p) > 1:
        raise ScpiError(-108, "ASCii takes no length")
    else:
        s.data = "ASCii"


def form_data_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return "ASC" if s.data == "ASCii" else s.data


def form_border(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    s.big_endian = choice(p, 0, ("NORMal", "SWAPped")) == "NORMal"


def form_border_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return "NORM" if s.big_endian else "SWAP"


def form_elements(s: Session, ch: int, p: Sequence[Param]) -> None:
    if not p:
        raise ScpiError(-109)
    if len(p) > len(rd.ELEMENTS):
        raise ScpiError(-108)
    chosen = tuple(choice(p, k, rd.ELEMENTS) for k in range(len(p)))
    if len(set(chosen)) != len(chosen):
        raise ScpiError(-224, "an element is named twice")
    s.elements = chosen


def form_elements_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return ",".join(e[:4].upper() for e in s.elements)


def _build() -> Tree:
    tree = Tree()

    def add(header: str, write: object = None, query: object = None,
            changes: bool = True) -> None:
        tree.add(Command(header, write, query, changes))  # type: ignore[arg-type]

    add("*IDN?", None, idn_q)
    add("*RST", rst)
    add("*CLS", cls, changes=False)
    add("*OPC", opc, opc_q, changes=False)
    add("*WAI", wai, changes=False)
    add("*ESR?", None, esr_q)
    add("*ESE", *register("ese"), changes=False)
    add("*SRE", *register("sre"), changes=False)
    add("*STB?", None, stb_q)
    add("*TST?", None, tst_q)
    add("SYSTem:ERRor[:NEXT]", None, error_q)
    add("SYSTem:ERRor:ALL", None, error_all_q)
    add("SYSTem:ERRor:COUNt", None, error_count_q)
    add("SYSTem:VERSion", None, version_q)
    add("SYSTem:PRESet", rst)
    add("STATus:QUEue[:NEXT]", None, error_q)
    add("STATus:QUEue:CLEar", queue_clear, changes=False)
    add("STATus:PRESet", status_preset, changes=False)
    add("STATus:MEASurement[:EVENt]", None, lambda s, ch, p: "0")
    add("STATus:MEASurement:ENABle", *register("measurement_enable", 65535), changes=False)
    add("FORMat[:DATA]", form_data, form_data_q, changes=False)
    add("FORMat:BORDer", form_border, form_border_q, changes=False)
    add("FORMat:ELEMents[:SENSe]", form_elements, form_elements_q, changes=False)
    build(tree)
    return tree


TREE = _build()
