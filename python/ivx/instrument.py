# Finding and opening instruments: ivx.scan() lists what is connected, ivx.open() gives an
# Instrument, the object through which a script sets channels, captures and streams. Leaving
# its `with` block, or a failure, switches its outputs off; between captures they hold.
from __future__ import annotations

import contextlib
import ctypes
import dataclasses
from typing import Any, Iterator, List, Optional, Tuple

from . import _context, _lib, errors, virtual as _virtual
from ._checks import InstrumentBase, number
from .capture import Capture, capture as _capture
from .channel import Channel, Mode
from .errors import Disconnected, Error, NotFound, PermissionDenied
from .stream import Stream
from .sweep import Reading, SweepResult, measure as _measure, sweep as _sweep

# The rate of a capture or stream when none is given, if every open instrument runs at it.
DEFAULT_RATE = 100000.0


@dataclasses.dataclass(frozen=True)
class InstrumentInfo:
    """An instrument on the bus, as ``ivx.scan()`` lists it."""

    serial: str
    model: str
    firmware: str
    hardware: str


def info_of(lib: ctypes.CDLL, dev: int) -> InstrumentInfo:
    return InstrumentInfo(_lib.text(lib.ivx_serial(dev)), _lib.text(lib.ivx_model(dev)),
                          _lib.text(lib.ivx_firmware(dev)), _lib.text(lib.ivx_hardware(dev)))


def _context_for(virtual: Optional[str]) -> _context.Context:
    if virtual is not None:
        _virtual.declare(virtual)
    return _context.get()


def scan(virtual: Optional[str] = None) -> List[InstrumentInfo]:
    """The instruments connected now, in the order they were found.

    `virtual`: a description of the process's virtual bus, e.g. ``"wren load_a=1000; heron"``
    (see ``ivx.virtual``), to run with no hardware.
    """
    ctx = _context_for(virtual)
    return [info_of(ctx.lib, dev) for dev in ctx.devices()]


def _select(ctx: _context.Context, serial: Optional[str]) -> int:
    """The handle of the one available instrument that `serial` names (None: the only one)."""
    if serial is not None and not isinstance(serial, str):
        raise TypeError("serial must be a text, not %s" % type(serial).__name__)
    devs = ctx.devices()
    found = [(d, _lib.text(ctx.lib.ivx_serial(d))) for d in devs]
    if serial:
        exact = [d for d, s in found if s == serial]
        matches = exact or [d for d, s in found if s.startswith(serial)]
    else:
        matches = [d for d, _ in found]
    if len(matches) == 1:
        return matches[0]
    names = ", ".join(s for _, s in found)
    if len(matches) > 1:
        if serial:
            raise ValueError("serial %r is ambiguous: %s" % (serial, ", ".join(
                s for d, s in found if d in matches)))
        raise ValueError("%d instruments are connected (%s): give serial= to choose one"
                         % (len(matches), names))
    denied = [u for u in ctx.unopened() if u["error"] == errors.ACCESS]
    if denied:
        # Its serial number cannot be read: the instrument asked for may be one of these.
        raise PermissionDenied(
            "%s; %s connected but this user may not open %s (%s): install the udev rule or "
            "ask for access to the device" % (
                "no instrument with serial %r is open to this user" % serial if serial
                else "no instrument is open to this user",
                "an instrument is" if len(denied) == 1 else "%d instruments are" % len(denied),
                "it" if len(denied) == 1 else "them",
                ", ".join("USB id %04x:%04x on bus %d address %d"
                          % (u["vendor"], u["product"], u["bus"], u["address"])
                          for u in denied)), errors.ACCESS)
    if serial:
        raise NotFound("no instrument with serial %r is connected%s"
                       % (serial, " (connected: %s)" % names if names else ""))
    raise NotFound("no instrument is connected")


def open(serial: Optional[str] = None, *, virtual: Optional[str] = None) -> Instrument:
    """Opens an instrument and returns it; use it in a ``with`` block.

    `serial`: the instrument's serial number or a prefix that only it has; None opens the only
    instrument connected. `virtual`: a description of the process's virtual bus (see
    ``scan``); the same description in later calls gives the same instruments.

    Raises ``ivx.NotFound``, ``ivx.PermissionDenied``, or ValueError when `serial` does not
    name one instrument.
    """
    ctx = _context_for(virtual)
    with ctx.lock:
        dev = _select(ctx, serial)
        info = info_of(ctx.lib, dev)
        if dev in ctx.open_instruments:
            raise Error("%s %r is already open in this process" % (info.model, info.serial),
                        errors.BUSY, info.serial)
        ctx.check(ctx.lib.ivx_open(dev), "opening %s %r" % (info.model, info.serial),
                  info.serial)
        return Instrument(ctx, dev, info)


class Instrument(InstrumentBase):
    """An open instrument: its identity, its channels ``a`` and ``b``, captures and streams.

    Made by ``ivx.open()``. Leaving its ``with`` block (also through an exception), closing
    it, or any failure of a capture or stream switches its outputs off (both channels to
    ``Mode.HI_Z``); between captures inside the block the outputs hold as set. Once the
    instrument leaves the bus every call raises ``ivx.Disconnected``.
    """

    def __init__(self, ctx: _context.Context, dev: int, info: InstrumentInfo) -> None:
        self._ctx = ctx
        self._dev = dev
        self._info = info
        self._open = True
        self._gone = False
        self._running_rate: Optional[float] = None  # the rate of the stream running now
        self.a = Channel(self, 0)
        self.b = Channel(self, 1)
        for ch in self.channels:
            mode = ctx.lib.ivx_get_mode(dev, ch.index)
            if mode in (0, 1, 2):
                ch._mode = Mode(mode)
        ctx.open_instruments[dev] = self
        if ctx.is_departed(dev):
            self._gone = True

    # --- identity ---

    @property
    def info(self) -> InstrumentInfo:
        """Serial number, model, firmware and hardware as one ``ivx.InstrumentInfo``."""
        return self._info

    @property
    def serial(self) -> str:
        """The serial number."""
        return self._info.serial

    @property
    def model(self) -> str:
        """"WREN" or "HERON"."""
        return self._info.model

    @property
    def firmware(self) -> str:
        """The firmware version text."""
        return self._info.firmware

    @property
    def hardware(self) -> str:
        """The hardware version text."""
        return self._info.hardware

    @property
    def channels(self) -> Tuple[Channel, Channel]:
        """Channels A and B: ``(inst.a, inst.b)``."""
        return (self.a, self.b)

    @property
    def connected(self) -> bool:
        """False once the instrument has left the bus."""
        return not self._gone

    @property
    def closed(self) -> bool:
        """True once the instrument was closed (``close()`` or the end of its ``with``)."""
        return not self._open

    def __repr__(self) -> str:
        state = "disconnected" if self._gone else ("open" if self._open else "closed")
        return "<ivx.Instrument %s %r firmware %s hardware %s, %s>" % (
            self.model, self.serial, self.firmware, self.hardware, state)

    # --- calls into the library ---

    def _departed(self) -> None:
        # Event thread: a flag only.
        self._gone = True

    def _usable(self) -> None:
        if self._gone:
            raise Disconnected("%s %r has left the bus" % (self.model, self.serial),
                               errors.NO_DEVICE, self.serial)
        if not self._open:
            raise Error("%s %r is closed" % (self.model, self.serial), None, self.serial)

    @contextlib.contextmanager
    def _call(self, locked: bool = False) -> Iterator[ctypes.CDLL]:
        """Checks that the instrument can be used and yields the library, holding the
        context's lock for calls that must not run beside another client call."""
        self._usable()
        _context.get()
        if locked:
            with self._ctx.lock:
                yield self._ctx.lib
        else:
            yield self._ctx.lib

    def _check(self, code: int, what: str) -> int:
        if code < 0:
            if code == errors.NO_DEVICE or (self._ctx.is_departed(self._dev)):
                self._gone = True
                raise Disconnected("%s on %s %r: the instrument has left the bus"
                                   % (what, self.model, self.serial), errors.NO_DEVICE,
                                   self.serial)
            raise errors.from_code(code, "%s on %s %r" % (what, self.model, self.serial),
                                   self._ctx.strerror(code), self.serial)
        return code

    # --- outputs ---

    def off(self) -> None:
        """Switches both outputs off (``Mode.HI_Z``); their sources are kept for later."""
        failure = None
        for ch in self.channels:
            try:
                ch.mode = Mode.HI_Z
            except Exception as e:  # try the other channel all the same
                failure = failure or e
        if failure is not None:
            raise failure

    def _off_after_failure(self) -> None:
        """Outputs off after a failure, never raising over the failure itself."""
        if self._gone or not self._open:
            return
        for ch in self.channels:
            try:
                self._ctx.lib.ivx_set_mode(self._dev, ch.index, int(Mode.HI_Z))
                ch._mode = Mode.HI_Z
            except Exception:
                pass

    def close(self) -> None:
        """Switches the outputs off and closes the instrument; closing twice does nothing."""
        if not self._open:
            return
        ctx = self._ctx
        holder = ctx.open_instruments.get(self._dev)
        try:
            # A dropped instrument closed late must not close a new one of the same device.
            if not self._gone and holder in (None, self):
                self._off_after_failure()
                with ctx.lock:
                    ctx.lib.ivx_close(self._dev)
        finally:
            self._open = False
            if holder is self:
                ctx.open_instruments.pop(self._dev, None)

    def __del__(self) -> None:
        # Dropped by the script without close(): outputs off and closed all the same.
        if getattr(self, "_open", False):
            ctx = self._ctx
            ctx.later(self.close)

    def __enter__(self) -> Instrument:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # --- settings ---

    @property
    def rate_range(self) -> Tuple[float, float]:
        """The lowest and highest sample rate (samples per second) the instrument accepts."""
        lo, hi = ctypes.c_double(), ctypes.c_double()
        with self._call(locked=True) as lib:
            self._check(lib.ivx_rate_range(self._dev, ctypes.byref(lo), ctypes.byref(hi)),
                        "reading the rate range")
        return lo.value, hi.value

    def actual_rate(self, rate: Any) -> float:
        """The rate (samples per second) the instrument really runs at when a capture or
        stream asks for `rate`: its timer makes the nearest rate its period allows (a WREN
        asked for 700000 makes 705882.35). The ``rate`` and sample times of its captures and
        blocks follow it. ValueError for a rate the instrument does not accept."""
        rate = self.check_rate(rate)
        actual = ctypes.c_double()
        with self._call(locked=True) as lib:
            self._check(lib.ivx_actual_rate(self._dev, rate, ctypes.byref(actual)),
                        "reading the rate it makes")
        return actual.value

    def _made_rate(self) -> float:
        """The rate the instrument's timer made in its latest capture or stream."""
        made = ctypes.c_double()
        with self._call(locked=True) as lib:
            self._check(lib.ivx_get_rate(self._dev, ctypes.byref(made)), "reading the rate")
        return made.value

    def _value_range(self, channel: int, mode: int) -> Tuple[float, float]:
        """What channel `channel` may force in `mode` (SVMI or SIMV), as the library says."""
        lo, hi = ctypes.c_double(), ctypes.c_double()
        with self._call(locked=True) as lib:
            self._check(lib.ivx_value_range(self._dev, channel, mode, ctypes.byref(lo),
                                            ctypes.byref(hi)), "reading the value range")
        return lo.value, hi.value

    def _prepare_run(self, rate: float) -> None:
        """Before a run at `rate`: every open instrument of the process runs in it, so each
        gives the library its channels' sources for that rate (waves start at their phase)."""
        running = [i for i in list(self._ctx.open_instruments.values())
                   if i._open and not i._gone]
        for inst in running:
            if inst is not self:
                try:
                    inst.check_rate(rate)
                except ValueError as e:
                    raise ValueError("%s; it is open, and every open instrument runs in each "
                                     "capture and stream" % e) from None
        for inst in running:
            actual = inst.actual_rate(rate)
            for ch in inst.channels:
                ch.apply(actual)

    def run_rate(self, rate: Optional[float]) -> float:
        """The rate of a run asked for at `rate`: `rate` itself, or for None the default,
        100000 samples per second or the highest rate every open instrument runs at if that
        is lower (a HERON's, for instance)."""
        if rate is not None:
            return number(rate, "rate")
        highest = [i.rate_range[1] for i in list(self._ctx.open_instruments.values())
                   if i._open and not i._gone]
        return min([DEFAULT_RATE] + highest)

    def check_rate(self, rate: Any) -> float:
        """`rate` as a float if the instrument accepts it, else ValueError."""
        rate = number(rate, "rate")
        lo, hi = self.rate_range
        if not lo <= rate <= hi:
            raise ValueError("a %s runs at %g to %g samples per second, not %g"
                             % (self.model, lo, hi, rate))
        return rate

    @property
    def current_limits(self) -> Tuple[int, ...]:
        """The current limits (milliamperes) the instrument offers: (200, 400, 2000) for a
        HERON, () for a WREN, which has none."""
        with self._call(locked=True) as lib:
            n = self._check(lib.ivx_current_limits(self._dev, None, 0), "reading the current limits")
            out = (ctypes.c_uint * max(n, 1))()
            n = self._check(lib.ivx_current_limits(self._dev, out, n), "reading the current limits")
        return tuple(out[:n])

    @property
    def current_limit(self) -> int:
        """HERON: the current limit in milliamperes, one of ``current_limits``."""
        with self._call(locked=True) as lib:
            return self._check(lib.ivx_get_current_limit(self._dev), "reading the current limit")

    @current_limit.setter
    def current_limit(self, milliamperes: int) -> None:
        choices = self.current_limits
        valid = isinstance(milliamperes, int) and not isinstance(milliamperes, bool)
        with self._call(locked=True) as lib:
            if not choices:  # the library's answer for a model without a limit
                self._check(lib.ivx_set_current_limit(self._dev, 0), "setting the current limit")
            code = errors.INVALID_PARAM
            if valid and 0 <= milliamperes < 2 ** 32:
                code = lib.ivx_set_current_limit(self._dev, milliamperes)
            if code == errors.INVALID_PARAM:
                texts = [str(c) for c in choices]
                named = ", ".join(texts[:-1]) + " or " + texts[-1] if len(texts) > 1 else texts[0]
                raise ValueError("the current limit is %s mA, not %r" % (named, milliamperes))
            self._check(code, "setting the current limit")

    def ctrl_transfer(self, request_type: int, request: int, value: int = 0, index: int = 0,
                      data: Any = 0, timeout: float = 1.0) -> bytes:
        """One raw control request. For a device-to-host request (bit 7 of `request_type`
        set) `data` is the number of bytes to read and the reply is returned; otherwise
        `data` holds the bytes to send and b"" is returned. `timeout` in seconds."""
        for name, v, top in (("request_type", request_type, 0xFF), ("request", request, 0xFF),
                             ("value", value, 0xFFFF), ("index", index, 0xFFFF)):
            if isinstance(v, bool) or not isinstance(v, int):
                raise TypeError("%s must be an integer" % name)
            if not 0 <= v <= top:
                raise ValueError("%s must lie from 0 to %d, not %d" % (name, top, v))
        timeout = number(timeout, "timeout")
        if timeout < 0:
            raise ValueError("timeout must not be negative")
        reading = bool(request_type & 0x80)
        if reading:
            if isinstance(data, bool) or not isinstance(data, int) or not 0 <= data <= 0xFFFF:
                raise ValueError("for a device-to-host request data is the byte count to read")
            buf = ctypes.create_string_buffer(max(data, 1))
            length = data
        else:
            payload = bytes(data) if not isinstance(data, int) else b""
            if len(payload) > 0xFFFF:
                raise ValueError("at most 65535 bytes can be sent")
            buf = ctypes.create_string_buffer(payload, max(len(payload), 1))
            length = len(payload)
        what = "control request %02x" % request
        with self._call() as lib:
            # On the runner thread, so that Ctrl-C ends a long wait at once; the request
            # itself ends by its time-out.
            n = self._check(self._ctx.run_blocking(lambda: lib.ivx_ctrl_transfer(
                self._dev, request_type, request, value, index, buf if length else None,
                length, int(timeout * 1000)), lambda: None, keep=buf), what)
        return buf.raw[:n] if reading else b""

    # --- measuring ---

    def capture(self, samples: Optional[int] = None, rate: Optional[float] = None, *,
                seconds: Optional[float] = None, timeout: Optional[float] = None,
                average: Optional[int] = None) -> Capture:
        """Measures both channels for `samples` sample instants (or `seconds`) at `rate`
        samples per second and returns an ``ivx.Capture``. By default `rate` is 100000, or
        the highest rate every open instrument runs at if that is lower. The outputs play as set and stay
        so afterwards. Other open instruments run in the same run. See ``ivx.capture`` to
        get the measurements of several instruments of one run.

        Slow logging: with ``average=N``, or a `rate` below the instrument's lowest, each of
        the `samples` values is the mean of N instrument samples (of as many as the rate
        needs), and the capture's ``minimum`` and ``maximum`` hold each interval's extremes."""
        return _capture([self], samples, rate, seconds=seconds, timeout=timeout,
                       average=average)[0]

    def measure(self, aperture: float = 0.1, rate: Optional[float] = None) -> Reading:
        """One reading of both channels, as a meter with an integration time gives it: the
        means and standard deviations of their voltages and currents over `aperture` seconds
        at `rate` (default as for ``capture``), as an ``ivx.Reading`` (``voltage``,
        ``current``, ``voltage_std``, ``current_std``, each of shape (2,), A then B). The
        outputs play as set and stay so afterwards."""
        return _measure(self, aperture, rate)

    def sweep(self, channel: Any, mode: Any, start: Optional[float] = None,
              stop: Optional[float] = None, points: Optional[int] = None, *,
              step: Optional[float] = None, values: Optional[Any] = None,
              spacing: str = "linear", dual: bool = False, settle: float = 1e-3,
              aperture: float = 1e-3, limit: Optional[float] = None,
              rate: Optional[float] = None, timeout: Optional[float] = None) -> SweepResult:
        """Sweeps `channel` ("a" or "b") in `mode` (``ivx.Mode.SVMI``: levels in volts,
        ``ivx.Mode.SIMV``: amperes) in one run and returns an ``ivx.SweepResult``::

            res = inst.sweep("a", ivx.Mode.SVMI, start=0.0, stop=5.0, points=101,
                             settle=1e-3, aperture=1e-3)
            res.set, res.voltage[0], res.current[0], res.compliance

        The levels: `start` to `stop` in `points` levels or by `step`, ``spacing="log"``
        (evenly on a log scale), or the explicit list `values`; ``dual=True`` comes back down.
        Each level is held for `settle` seconds, then measured for `aperture` seconds (its
        means). The other channel keeps what it forces (a bias) throughout; the swept channel
        ends at ``Mode.HI_Z``. `limit` (amperes in SVMI, volts in SIMV) stops the sweep after
        the first level whose measured current (voltage) is beyond it and switches the
        channel to ``Mode.HI_Z`` (``res.limited``); a HERON's current limit is first set to
        the smallest of 200, 400 and 2000 mA that covers it. A level is in compliance when
        the channel's measured voltage (SVMI) or current (SIMV) is more than 1% of the level
        plus 25 mV (1 mA) from it. Everything is checked before the output changes
        (ValueError). On Ctrl-C ``ivx.SweepInterrupted`` and on a failure the exception
        carries the levels measured so far in ``result``. `rate` by default as for
        ``capture``; `timeout` (seconds) bounds the run."""
        return _sweep([self], channel, mode, start, stop, points, step=step, values=values,
                      spacing=spacing, dual=dual, settle=settle, aperture=aperture,
                      limit=limit, rate=rate, timeout=timeout)[0]

    def stream(self, rate: Optional[float] = None, *, on_drop: str = "warn",
               block_samples: Optional[int] = None,
               buffer_seconds: Optional[float] = None,
               average: Optional[int] = None) -> Stream:
        """A continuous measurement of both channels at `rate`, read as blocks::

            for block in inst.stream(rate=1000000):
                block.index, block.dropped, block.voltage, block.current

        It runs until the loop ends (or ``close()``). `rate` by default as for ``capture``. A block holds what arrived since the
        last one, at most `block_samples` instants (default a tenth of a second). When the
        loop falls behind by more than the buffer (`buffer_seconds`, default one second)
        samples are dropped: each block's ``dropped`` counts those lost just before it, and
        `on_drop` says what else happens: ``"warn"`` (one ``ivx.DropWarning`` per stream),
        ``"raise"`` (``ivx.SamplesDropped``, and the stream stops) or ``"ignore"``.
        With ``average=N``, or a `rate` below the instrument's lowest (``rate=1`` for a log
        at one value a second), each value is the mean of an interval of samples and the
        blocks' ``minimum`` and ``maximum`` hold its extremes (see ``ivx.Stream``).
        """
        return Stream([self], rate, on_drop, block_samples, buffer_seconds, average=average)
