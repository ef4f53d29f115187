# The source-measure commands of one served instrument and the state they keep: what each
# channel sources and whether its output is on, the sense settings (aperture, protection),
# sweeps (SWEep and LIST modes), the reading buffer (TRACe), and the settings that have no
# equivalent on these instruments but are accepted so that existing drivers run unchanged.
# The handlers take (session, channel, params); session.py dispatches to them.
from __future__ import annotations

import threading
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import readings as rd
from .backend import Backend
from .errors import ScpiError
from .syntax import (Param, boolean, choice, count, format_number, no_params, numeric)
from .tree import Command, Tree

if TYPE_CHECKING:
    from .session import Session

SWEEP_POINTS_MAX = 10000
BUFFER_MAX = 100000
READINGS_MAX = 10000  # TRIGger:COUNt
UNIT = {"VOLTage": "V", "CURRent": "A"}
OTHER = {"VOLTage": "CURRent", "CURRent": "VOLTage"}


class ChannelState:
    """What one channel sources and how; set by commands, applied to the instrument when
    the output is on."""

    def __init__(self) -> None:
        self.function = "VOLTage"
        self.level = {"VOLTage": 0.0, "CURRent": 0.0}
        self.output = False
        self.mode = {"VOLTage": "FIXed", "CURRent": "FIXed"}
        self.start = {"VOLTage": 0.0, "CURRent": 0.0}
        self.stop = {"VOLTage": 0.0, "CURRent": 0.0}
        self.points = 11
        self.spacing = "LINear"
        self.direction = "UP"
        self.dual = False  # the sweep comes back to where it started
        self.lists: Dict[str, List[float]] = {"VOLTage": [], "CURRent": []}
        # The limit of the measured quantity: CURRent protection while sourcing voltage.
        self.protection: Dict[str, Optional[float]] = {"VOLTage": None, "CURRent": None}
        self.tripped = False


class Smu:
    """One served instrument: its backend, its state and the connection controlling it."""

    def __init__(self, backend: Backend) -> None:
        self.backend = backend
        self.lock = threading.RLock()  # one command of this instrument at a time
        self.controller: Optional[object] = None
        self.reset()

    def reset(self) -> None:
        self.channels = [ChannelState(), ChannelState()]
        self.line_frequency = 50.0
        self.aperture = 1.0 / self.line_frequency  # one power-line cycle
        self.settle = 1e-3
        self.trigger_count = 1
        self.trace_points = 2500
        self.feed = "NEXT"
        self.stat_form = "MEAN"
        self.buffer = rd.empty()
        self.latest = rd.empty()
        self.accepted: Dict[str, str] = {}

    def record(self, block: rd.Readings) -> None:
        """Readings just measured: the latest (FETCh?) and, while fed, the buffer."""
        self.latest = block
        if self.feed == "NEXT" and len(self.buffer) < self.trace_points:
            self.buffer = rd.join([self.buffer, block], self.trace_points)

    @property
    def buffer_full(self) -> bool:
        return len(self.buffer) >= self.trace_points


# --- SOURce ---

def source_function(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    c = s.smu.channels[ch]
    new = choice(p, 0, ("VOLTage", "CURRent"))
    if new != c.function:
        c.function = new
        _apply(s, ch)


def source_function_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return {"VOLTage": "VOLT", "CURRent": "CURR"}[s.smu.channels[ch].function]


def _limits(s: Session, ch: int, function: str) -> Tuple[float, float, float]:
    lo, hi = s.smu.backend.value_range(ch, function)
    return lo, hi, min(max(0.0, lo), hi)


def _apply(s: Session, ch: int) -> None:
    c = s.smu.channels[ch]
    if c.output:
        s.smu.backend.set_output(ch, c.function, c.level[c.function])


def level(function: str) -> Tuple[Any, Any]:
    def write(s: Session, ch: int, p: Sequence[Param]) -> None:
        no_params(p, 1)
        c = s.smu.channels[ch]
        value = numeric(p, 0, UNIT[function], _limits(s, ch, function))
        previous = c.level[function]
        c.level[function] = value
        if c.function == function:
            try:
                _apply(s, ch)
            except BaseException:
                c.level[function] = previous
                raise

    def query(s: Session, ch: int, p: Sequence[Param]) -> str:
        return _setting_query(s, p, s.smu.channels[ch].level[function],
                              _limits(s, ch, function))
    return write, query


def _setting_query(s: Session, p: Sequence[Param], value: float,
                   limits: Tuple[float, float, float]) -> str:
    """The query of a numeric setting: its value, or with MIN, MAX or DEF that bound."""
    no_params(p, 1)
    if p:
        value = numeric(p, 0, "", limits)
        if p[0].kind == "number":
            raise ScpiError(-104, "the query takes MINimum, MAXimum or DEFault")
    return format_number(value)


def source_mode(function: str) -> Tuple[Any, Any]:
    def write(s: Session, ch: int, p: Sequence[Param]) -> None:
        no_params(p, 1)
        s.smu.channels[ch].mode[function] = choice(p, 0, ("FIXed", "SWEep", "LIST"))

    def query(s: Session, ch: int, p: Sequence[Param]) -> str:
        no_params(p)
        return {"FIXed": "FIX", "SWEep": "SWE", "LIST": "LIST"}[
            s.smu.channels[ch].mode[function]]
    return write, query


def sweep_end(function: str, which: str) -> Tuple[Any, Any]:
    def write(s: Session, ch: int, p: Sequence[Param]) -> None:
        no_params(p, 1)
        getattr(s.smu.channels[ch], which)[function] = numeric(
            p, 0, UNIT[function], _limits(s, ch, function))

    def query(s: Session, ch: int, p: Sequence[Param]) -> str:
        return _setting_query(s, p, getattr(s.smu.channels[ch], which)[function],
                              _limits(s, ch, function))
    return write, query


def sweep_step(function: str) -> Tuple[Any, Any]:
    def write(s: Session, ch: int, p: Sequence[Param]) -> None:
        no_params(p, 1)
        c = s.smu.channels[ch]
        lo, hi, _ = _limits(s, ch, function)
        step = abs(numeric(p, 0, UNIT[function], (0.0, hi - lo, 0.0)))
        span = abs(c.stop[function] - c.start[function])
        if step == 0:
            raise ScpiError(-222, "the step must not be zero")
        points = int(span / step + 1e-9) + 1
        if points > SWEEP_POINTS_MAX:
            raise ScpiError(-222, "%d points: at most %d" % (points, SWEEP_POINTS_MAX))
        c.points = points

    def query(s: Session, ch: int, p: Sequence[Param]) -> str:
        no_params(p)
        c = s.smu.channels[ch]
        span = c.stop[function] - c.start[function]
        return format_number(span / (c.points - 1) if c.points > 1 else 0.0)
    return write, query


def sweep_points(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    s.smu.channels[ch].points = count(p, 0, 1, SWEEP_POINTS_MAX, 11)


def sweep_points_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p, 1)
    if p:
        return str(count(p, 0, 1, SWEEP_POINTS_MAX, 11))
    return str(s.smu.channels[ch].points)


def sweep_spacing(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    s.smu.channels[ch].spacing = choice(p, 0, ("LINear", "LOGarithmic"))


def sweep_spacing_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return s.smu.channels[ch].spacing[:3].upper()


def sweep_direction(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    s.smu.channels[ch].direction = choice(p, 0, ("UP", "DOWN"))


def sweep_direction_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return s.smu.channels[ch].direction


def sweep_dual(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    s.smu.channels[ch].dual = boolean(p, 0)


def sweep_dual_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return "1" if s.smu.channels[ch].dual else "0"


def source_list(function: str) -> Tuple[Any, Any]:
    def write(s: Session, ch: int, p: Sequence[Param]) -> None:
        if not p:
            raise ScpiError(-109)
        if len(p) > SWEEP_POINTS_MAX:
            raise ScpiError(-223, "at most %d values" % SWEEP_POINTS_MAX)
        limits = _limits(s, ch, function)
        s.smu.channels[ch].lists[function] = [
            numeric(p, k, UNIT[function], limits) for k in range(len(p))]

    def query(s: Session, ch: int, p: Sequence[Param]) -> str:
        no_params(p)
        return ",".join(format_number(v) for v in s.smu.channels[ch].lists[function])
    return write, query


def source_list_points(function: str) -> Any:
    def query(s: Session, ch: int, p: Sequence[Param]) -> str:
        no_params(p)
        return str(len(s.smu.channels[ch].lists[function]))
    return query


def source_delay(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    s.smu.settle = numeric(p, 0, "S", (0.0, 10.0, 1e-3))


def source_delay_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    return _setting_query(s, p, s.smu.settle, (0.0, 10.0, 1e-3))


def source_clear(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p)
    s.smu.channels[ch].output = False
    s.smu.backend.set_output(ch, None, 0.0)


# --- OUTPut ---

def output_state(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    on = boolean(p, 0)
    c = s.smu.channels[ch]
    s.smu.backend.set_output(ch, c.function if on else None, c.level[c.function])
    c.output = on


def output_state_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return "1" if s.smu.channels[ch].output else "0"


# --- SENSe ---

def protection(function: str) -> Tuple[Any, Any]:
    """The limit of the measured `function` (CURRent while sourcing voltage): the
    HERON's current limit (the smallest choice that covers it), and the limit at which a
    sweep stops."""
    def limits(s: Session, ch: int) -> Tuple[float, float, float]:
        lo, hi = s.smu.backend.value_range(ch, function)
        top = max(abs(lo), abs(hi))
        if function == "CURRent" and s.smu.backend.has_current_limit:
            top = max(s.smu.backend.current_limits) / 1000.0
        return 0.0, top, top

    def write(s: Session, ch: int, p: Sequence[Param]) -> None:
        no_params(p, 1)
        value = numeric(p, 0, UNIT[function], limits(s, ch))
        if value <= 0:
            raise ScpiError(-222, "a protection limit above zero is needed")
        if function == "CURRent" and s.smu.backend.has_current_limit:
            s.smu.backend.set_current_limit(value)
        s.smu.channels[ch].protection[function] = value

    def query(s: Session, ch: int, p: Sequence[Param]) -> str:
        value = s.smu.channels[ch].protection[function]
        if value is None:
            heron = function == "CURRent" and s.smu.backend.has_current_limit
            value = s.smu.backend.current_limit() if heron else limits(s, ch)[2]
        return _setting_query(s, p, value, limits(s, ch))
    return write, query


def tripped_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return "1" if s.smu.channels[ch].tripped else "0"


def _aperture_limits(s: Session) -> Tuple[float, float, float]:
    lo, hi = s.smu.backend.aperture_range()
    return lo, hi, min(max(lo, 1.0 / s.smu.line_frequency), hi)


def aperture(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    s.smu.aperture = numeric(p, 0, "S", _aperture_limits(s))


def aperture_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    return _setting_query(s, p, s.smu.aperture, _aperture_limits(s))


def nplc(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    lo, hi, default = _aperture_limits(s)
    f = s.smu.line_frequency
    s.smu.aperture = numeric(p, 0, "", (lo * f, hi * f, default * f)) / f


def nplc_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    lo, hi, default = _aperture_limits(s)
    f = s.smu.line_frequency
    return _setting_query(s, p, s.smu.aperture * f, (lo * f, hi * f, default * f))


def sense_function(s: Session, ch: int, p: Sequence[Param]) -> None:
    # Both channels' voltage and current are always measured: the functions named are
    # checked and kept only for the query.
    if not p:
        raise ScpiError(-109)
    names = []
    for k in range(len(p)):
        if p[k].kind != "string":
            raise ScpiError(-104, "sense functions are strings, e.g. 'VOLT'")
        names.append(choice(p, k, ("VOLTage", "CURRent", "RESistance"))[:4].upper())
    s.smu.accepted["SENS:FUNC"] = ",".join('"%s"' % n for n in names)


def sense_function_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return s.smu.accepted.get("SENS:FUNC", '"VOLT","CURR"')


# --- MEASure, READ, FETCh, INITiate ---

def _fixed_readings(s: Session) -> rd.Readings:
    smu = s.smu
    parts = []
    for _ in range(smu.trigger_count):
        r = smu.backend.measure(smu.aperture)
        source = np.array([c.level[c.function] if c.output else np.nan
                           for c in smu.channels])
        status = np.zeros(2)
        for k, c in enumerate(smu.channels):
            limit = c.protection[OTHER[c.function]]
            other = r.current[k] if c.function == "VOLTage" else r.voltage[k]
            c.tripped = bool(c.output and limit is not None and abs(other) > limit)
            status[k] = rd.STATUS_LIMIT if c.tripped else 0.0
        parts.append(rd.Readings(r.voltage[None, :], r.current[None, :], source[None, :],
                                 np.array([r.time]), status[None, :]))
    return rd.join(parts, READINGS_MAX)


def sweep_values(s: Session, ch: int) -> Optional[Tuple[str, List[float]]]:
    """The swept function and its values when channel `ch` is in SWEep or LIST mode."""
    c = s.smu.channels[ch]
    mode = c.mode[c.function]
    if mode == "FIXed":
        return None
    if mode == "LIST":
        values = list(c.lists[c.function])
        if not values:
            raise ScpiError(-221, "LIST mode with an empty SOURce:LIST")
        return c.function, values + (values[-2::-1] if c.dual else [])
    start, stop = c.start[c.function], c.stop[c.function]
    if c.spacing == "LOGarithmic":
        if start * stop <= 0:
            raise ScpiError(-221, "a logarithmic sweep needs STARt and STOP of one sign, "
                                  "not zero")
        values = list(np.geomspace(start, stop, c.points))
    else:
        values = list(np.linspace(start, stop, c.points))
    if c.direction == "DOWN":
        values.reverse()
    if c.dual:
        values += values[-2::-1]
    return c.function, [float(v) for v in values]


def _sweep(s: Session, ch: int, function: str, values: List[float]) -> rd.Readings:
    smu = s.smu
    c = smu.channels[ch]
    limit = c.protection[OTHER[function]]
    try:
        res = smu.backend.sweep(ch, function, values, smu.settle, smu.aperture, limit)
    finally:
        # The sweep leaves the channel as the commands had set it.
        smu.backend.set_output(ch, c.function if c.output else None, c.level[c.function])
    n = len(res.set)
    source = np.full((n, 2), np.nan)
    source[:, ch] = res.set
    other = smu.channels[1 - ch]
    if other.output:
        source[:, 1 - ch] = other.level[other.function]
    status = np.zeros((n, 2))
    status[:, ch] = np.where(res.compliance, rd.STATUS_COMPLIANCE, 0.0)
    c.tripped = res.stopped is not None
    if c.tripped and n:
        status[n - 1, ch] += rd.STATUS_LIMIT
    block = rd.Readings(res.voltage.T, res.current.T, source, res.time, status)
    if res.stopped is not None:
        s.report(ScpiError(-200, "the sweep stopped: %s" % res.stopped))
    return block


def _acquire(s: Session, ch: int) -> rd.Readings:
    swept = sweep_values(s, ch)
    if swept is None:
        block = _fixed_readings(s)
    else:
        s.take_control()
        block = _sweep(s, ch, *swept)
    s.smu.record(block)
    return block


def read_q(s: Session, ch: int, p: Sequence[Param]) -> bytes:
    no_params(p)
    return s.reply_values(rd.values(_acquire(s, ch), ch, s.elements))


def initiate(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p)
    _acquire(s, ch)


def fetch_q(s: Session, ch: int, p: Sequence[Param]) -> bytes:
    no_params(p)
    if not len(s.smu.latest):
        raise ScpiError(-230, "nothing measured yet")
    return s.reply_values(rd.values(s.smu.latest, ch, s.elements))


def fetch_array(element: Optional[str]) -> Any:
    def query(s: Session, ch: int, p: Sequence[Param]) -> bytes:
        no_params(p)
        if not len(s.smu.latest):
            raise ScpiError(-230, "nothing measured yet")
        return s.reply_values(rd.values(s.smu.latest, ch,
                                        s.elements if element is None else (element,)))
    return query


def measure(element: Optional[str]) -> Any:
    def query(s: Session, ch: int, p: Sequence[Param]) -> bytes:
        no_params(p)
        block = _fixed_readings(s)
        s.smu.record(block)
        return s.reply_values(rd.values(block, ch,
                                        s.elements if element is None else (element,)))
    return query


def abort(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p)  # every acquisition has ended when its command returns


# --- TRACe and the buffer statistics ---

def trace_data_q(s: Session, ch: int, p: Sequence[Param]) -> bytes:
    no_params(p)
    return s.reply_values(rd.values(s.smu.buffer, ch, s.elements))


def trace_clear(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p)
    s.smu.buffer = rd.empty()


def trace_points(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    s.smu.trace_points = count(p, 0, 1, BUFFER_MAX, 2500)
    s.smu.buffer = rd.join([s.smu.buffer], s.smu.trace_points)


def trace_points_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return str(s.smu.trace_points)


def trace_actual_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return str(len(s.smu.buffer))


def trace_feed_control(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    s.smu.feed = choice(p, 0, ("NEXT", "NEVer")).upper()


def trace_feed_control_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return s.smu.feed[:4]


STATISTICS = ("MEAN", "SDEViation", "MAXimum", "MINimum", "PKPK")


def calc_form(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    s.smu.stat_form = choice(p, 0, STATISTICS)


def calc_form_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return s.smu.stat_form[:4].upper()


def calc_data_q(s: Session, ch: int, p: Sequence[Param]) -> bytes:
    """The statistic of the buffer's voltage, current and resistance."""
    no_params(p)
    b = s.smu.buffer
    if not len(b):
        raise ScpiError(-230, "the buffer is empty")
    table = np.array(rd.values(b, ch, ("VOLTage", "CURRent", "RESistance"))).reshape(-1, 3)
    fn: Any = {"MEAN": np.mean, "SDEViation": np.std, "MAXimum": np.max,
               "MINimum": np.min, "PKPK": np.ptp}[s.smu.stat_form]
    return s.reply_values([float(x) for x in fn(table, axis=0)])


# --- TRIGger and the system settings ---

def trigger_count(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    s.smu.trigger_count = count(p, 0, 1, READINGS_MAX, 1)


def trigger_count_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return str(s.smu.trigger_count)


def line_frequency(s: Session, ch: int, p: Sequence[Param]) -> None:
    no_params(p, 1)
    f = numeric(p, 0, "HZ", (50.0, 60.0, 50.0))
    if f not in (50.0, 60.0):
        raise ScpiError(-224, "the line frequency is 50 or 60 Hz")
    s.smu.line_frequency = f


def line_frequency_q(s: Session, ch: int, p: Sequence[Param]) -> str:
    no_params(p)
    return "%g" % s.smu.line_frequency


# --- Settings with no equivalent on these instruments ---

def accepted(key: str, check: Any = None) -> Tuple[Any, Any]:
    """A setting kept only for its query: `check(params)` returns its text, or raises
    ScpiError where the value would need what the instruments do not have."""
    def write(s: Session, ch: int, p: Sequence[Param]) -> None:
        text = check(p) if check is not None else ",".join(x.text for x in p)
        s.smu.accepted[key] = text

    def query(s: Session, ch: int, p: Sequence[Param]) -> str:
        no_params(p)
        return s.smu.accepted.get(key, "0")
    return write, query


def any_number(p: Sequence[Param]) -> str:
    no_params(p, 1)
    return format_number(numeric(p, 0, "", (-1e37, 1e37, 0.0)))


def on_off_once(p: Sequence[Param]) -> str:
    no_params(p, 1)
    if p and p[0].kind == "char" and p[0].text == "ONCE":
        return "ONCE"
    return any_bool(p)


def any_bool(p: Sequence[Param]) -> str:
    no_params(p, 1)
    return "1" if boolean(p, 0) else "0"


def only(allowed: Sequence[str], choices: Sequence[str], why: str) -> Any:
    """One of `choices`, of which only `allowed` can be honoured (-221 for the others)."""
    def check(p: Sequence[Param]) -> str:
        no_params(p, 1)
        word = choice(p, 0, choices)
        if word not in allowed:
            raise ScpiError(-221, "%s: %s" % (word.upper(), why))
        return "".join(c for c in word if c.isupper())
    return check


def off_only(why: str) -> Any:
    def check(p: Sequence[Param]) -> str:
        no_params(p, 1)
        if boolean(p, 0):
            raise ScpiError(-221, why)
        return "0"
    return check


def ignored(s: Session, ch: int, p: Sequence[Param]) -> None:
    """A command that changes nothing on these instruments (a beep, a display)."""


def build(tree: Tree) -> None:
    """Adds the source-measure commands to `tree`."""
    def add(header: str, write: Any = None, query: Any = None, changes: bool = True) -> None:
        tree.add(Command(header, write, query, changes))

    def pair(header: str, handlers: Tuple[Any, Any]) -> None:
        add(header, handlers[0], handlers[1])

    add("SOURce#:FUNCtion[:MODE]", source_function, source_function_q)
    for f in ("VOLTage", "CURRent"):
        pair("SOURce#:%s[:LEVel][:IMMediate][:AMPLitude]" % f, level(f))
        pair("SOURce#:%s:MODE" % f, source_mode(f))
        pair("SOURce#:%s:STARt" % f, sweep_end(f, "start"))
        pair("SOURce#:%s:STOP" % f, sweep_end(f, "stop"))
        pair("SOURce#:%s:STEP" % f, sweep_step(f))
        pair("SOURce#:LIST:%s" % f, source_list(f))
        add("SOURce#:LIST:%s:POINts" % f, None, source_list_points(f))
        pair("SOURce#:%s:RANGe[:UPPer]" % f, accepted("SOUR:%s:RANG" % f, any_number))
        pair("SOURce#:%s:RANGe:AUTO" % f, accepted("SOUR:%s:RANG:AUTO" % f, any_bool))
        pair("SENSe#:%s[:DC]:PROTection[:LEVel]" % f, protection(f))
        add("SENSe#:%s[:DC]:PROTection:TRIPped" % f, None, tripped_q)
    for f in ("VOLTage", "CURRent", "RESistance"):
        add("SENSe#:%s[:DC]:APERture" % f, aperture, aperture_q)
        add("SENSe#:%s[:DC]:NPLCycles" % f, nplc, nplc_q)
        pair("SENSe#:%s[:DC]:RANGe[:UPPer]" % f, accepted("SENS:%s:RANG" % f, any_number))
        pair("SENSe#:%s[:DC]:RANGe:AUTO" % f, accepted("SENS:%s:RANG:AUTO" % f, any_bool))
    pair("SENSe#:RESistance:MODE", accepted("SENS:RES:MODE", only(
        ("MANual",), ("MANual", "AUTO"), "resistance is always measured as voltage over "
        "the current the channel forces or draws")))
    add("SENSe#:FUNCtion[:ON]", sense_function, sense_function_q)
    pair("SENSe#:FUNCtion:CONCurrent", accepted("SENS:FUNC:CONC", any_bool))
    pair("SENSe#:AVERage[:STATe]", accepted("SENS:AVER", off_only(
        "no repeating filter: lengthen SENSe:APERture instead")))
    pair("SENSe#:AVERage:TCONtrol", accepted("SENS:AVER:TCON", only(
        ("REPeat", "MOVing"), ("REPeat", "MOVing"), "")))
    pair("SENSe#:AVERage:COUNt", accepted("SENS:AVER:COUN", any_number))
    add("SOURce#:SWEep:POINts", sweep_points, sweep_points_q)
    add("SOURce#:SWEep:SPACing", sweep_spacing, sweep_spacing_q)
    add("SOURce#:SWEep:DIRection", sweep_direction, sweep_direction_q)
    add("SOURce#:SWEep:DUAL", sweep_dual, sweep_dual_q)
    pair("SOURce#:SWEep:RANGing", accepted("SOUR:SWE:RANG", only(
        ("BEST", "AUTO", "FIXed"), ("BEST", "AUTO", "FIXed"), "")))
    add("SOURce#:DELay", source_delay, source_delay_q)
    pair("SOURce#:DELay:AUTO", accepted("SOUR:DEL:AUTO", off_only(
        "no automatic delay: set SOURce:DELay in seconds")))
    pair("SOURce#:CLEar:AUTO", accepted("SOUR:CLE:AUTO", off_only(
        "the output stays on after a measurement")))
    add("SOURce#:CLEar[:IMMediate]", source_clear)
    add("OUTPut#[:STATe]", output_state, output_state_q)
    pair("OUTPut#:SMODe", accepted("OUTP:SMOD", only(
        ("HIMPedance",), ("HIMPedance", "NORMal", "ZERO", "GUARd"),
        "an output that is off is high impedance")))
    for e, name in (("VOLTage", "VOLTage[:DC]"), ("CURRent", "CURRent[:DC]"),
                    ("RESistance", "RESistance")):
        add("MEASure#:%s" % name, None, measure(e), changes=False)
        add("FETCh#:ARRay:%s" % name, None, fetch_array(e), changes=False)
    add("MEASure#[:SCALar]", None, measure(None), changes=False)
    add("FETCh#:ARRay", None, fetch_array(None), changes=False)
    add("READ#", None, read_q, changes=False)
    add("FETCh#", None, fetch_q, changes=False)
    add("INITiate#[:IMMediate]", initiate)
    add("ABORt", abort, changes=False)
    add("TRACe#:DATA", None, trace_data_q)
    add("TRACe#:CLEar", trace_clear)
    add("TRACe#:POINts", trace_points, trace_points_q)
    add("TRACe#:POINts:ACTual", None, trace_actual_q)
    pair("TRACe#:FEED", accepted("TRAC:FEED", only(
        ("SENSe",), ("SENSe", "CALCulate", "NONE"), "the buffer keeps readings only")))
    add("TRACe#:FEED:CONTrol", trace_feed_control, trace_feed_control_q)
    add("CALCulate{3}:FORMat", calc_form, calc_form_q)
    add("CALCulate{3}:DATA", None, calc_data_q)
    add("TRIGger[:SEQuence]:COUNt", trigger_count, trigger_count_q)
    pair("TRIGger[:SEQuence]:DELay", accepted("TRIG:DEL", any_number))
    pair("TRIGger[:SEQuence]:SOURce", accepted("TRIG:SOUR", only(
        ("IMMediate", "BUS"), ("IMMediate", "BUS", "TLINk"), "no trigger link lines")))
    pair("TRIGger[:SEQuence]:OUTPut", accepted("TRIG:OUTP", only(
        ("NONE",), ("NONE", "SOURce", "DELay", "SENSe"), "no trigger link lines")))
    pair("TRIGger[:SEQuence]:OLINe", accepted("TRIG:OLIN", any_number))
    pair("TRIGger[:SEQuence]:ILINe", accepted("TRIG:ILIN", any_number))
    pair("ARM[:SEQuence]:COUNt", accepted("ARM:COUN", any_number))
    pair("ARM[:SEQuence]:SOURce", accepted("ARM:SOUR", only(
        ("IMMediate", "BUS"), ("IMMediate", "BUS", "TIMer", "TLINk", "MANual"),
        "readings start when asked for")))
    pair("ARM[:SEQuence]:TIMer", accepted("ARM:TIM", any_number))
    pair("ARM[:SEQuence]:ILINe", accepted("ARM:ILIN", any_number))
    add("SYSTem:LFRequency", line_frequency, line_frequency_q)
    pair("SYSTem:AZERo[:STATe]", accepted("SYST:AZER", on_off_once))
    pair("SYSTem:RSENse", accepted("SYST:RSEN", off_only(
        "no four-wire sensing: the channels sense two-wire")))
    add("SYSTem:BEEPer[:IMMediate]", ignored, changes=False)
    pair("SYSTem:BEEPer:STATe", accepted("SYST:BEEP:STAT", any_bool))
    pair("DISPlay:ENABle", accepted("DISP:ENAB", any_bool))
    pair("ROUTe:TERMinals", accepted("ROUT:TERM", only(
        ("FRONt",), ("FRONt", "REAR"), "one set of terminals")))
