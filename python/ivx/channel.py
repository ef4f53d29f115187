# One analog channel of an instrument (inst.a, inst.b): its mode and what it forces, checked
# against the instrument's ranges before anything reaches the library. The channel keeps one
# source per forced quantity, as the instrument does (a voltage for SVMI, a current for SIMV),
# and gives it to the library again at the start of every capture and stream.
from __future__ import annotations

import ctypes
import dataclasses
import enum
import numbers
import weakref
from typing import TYPE_CHECKING, Any, Dict, Iterable, Optional, Tuple, Union

import numpy as np

from ._checks import number

if TYPE_CHECKING:
    from .instrument import Instrument

_float_p = ctypes.POINTER(ctypes.c_float)


class Mode(enum.IntEnum):
    """What a channel does: ``HI_Z`` forces nothing and measures the voltage only; ``SVMI``
    forces a voltage and measures voltage and current; ``SIMV`` forces a current."""

    HI_Z = 0
    SVMI = 1
    SIMV = 2


# The unit of what each forcing mode forces; the range comes from the instrument's driver.
UNITS = {Mode.SVMI: "V", Mode.SIMV: "A"}

WAVES = {"square": 1, "sawtooth": 2, "stairstep": 3, "sine": 4, "triangle": 5}


def wave_arguments(kind: str, low: float, high: float, period: float, phase: float,
                   duty: float) -> Tuple[int, float, float, float, float, float]:
    """The library's (wave, v1, v2, period, phase, duty) for the package's waveform shapes,
    with period and phase in samples. The library's waves run from v2 at phase 0 (the square
    holds v1 for the first `duty` of the period, the sine is a raised cosine from v2 to v1
    and back); the package's start low and rise, the sine at its midpoint, the square high."""
    if kind == "sine":
        v1, v2 = low, high
        phase += 0.75 * period  # a raised cosine three quarters into its period is a sine
    else:
        v1, v2 = high, low
    return WAVES[kind], v1, v2, period, phase % period, duty


@dataclasses.dataclass(frozen=True)
class Constant:
    """A constant source: `value` in the mode's unit."""

    value: float


@dataclasses.dataclass(frozen=True)
class Wave:
    """A periodic source, as ``Channel.wave`` takes it (frequency in Hz, phase in seconds)."""

    kind: str
    low: float
    high: float
    frequency: float
    duty: float
    phase: float


@dataclasses.dataclass(frozen=True)
class Arbitrary:
    """Values played one per sample (float32, contiguous), over and over with `repeat`."""

    values: np.ndarray
    repeat: bool


Source = Union[Constant, Wave, Arbitrary]


class Channel:
    """Channel A or B of an open instrument.

    Set ``mode`` first, then what the channel forces: ``constant(value)``, ``wave(...)`` or
    ``arbitrary(values)``, in volts in ``Mode.SVMI`` and amperes in ``Mode.SIMV``. A value out
    of the instrument's range (``value_range()``: 0 to 5 V, -0.2 to 0.2 A) raises ValueError.
    Each forcing mode keeps its own source, so switching modes never reinterprets volts as
    amperes.
    """

    def __init__(self, instrument: Instrument, index: int) -> None:
        # Weak: an instrument the script drops is finalised at once (and so closed).
        self._instrument = weakref.proxy(instrument)
        self.index = index
        self.name = "AB"[index]
        self._mode = Mode.HI_Z
        # What each forcing mode forces.
        self._sources: Dict[Mode, Source] = {Mode.SVMI: Constant(0.0), Mode.SIMV: Constant(0.0)}

    def __repr__(self) -> str:
        return "<ivx.Channel %s of %s %r: %s, %s>" % (
            self.name, self._instrument.model, self._instrument.serial, self._mode.name,
            self.describe_source())

    def describe_source(self) -> str:
        """What the channel forces, in words: e.g. "constant 2.5 V"."""
        if self._mode == Mode.HI_Z:
            return "forcing nothing"
        src = self._sources[self._mode]
        unit = UNITS[self._mode]
        if isinstance(src, Constant):
            return "constant %g %s" % (src.value, unit)
        if isinstance(src, Wave):
            return "%s %g to %g %s at %g Hz" % (src.kind, src.low, src.high, unit, src.frequency)
        return "arbitrary, %d values%s" % (len(src.values), ", repeated" if src.repeat else "")

    @property
    def mode(self) -> Mode:
        """The channel's mode, an ``ivx.Mode``; set it with ``ivx.Mode.SVMI`` and the like."""
        return self._mode

    @mode.setter
    def mode(self, mode: Any) -> None:
        if isinstance(mode, str):
            try:
                mode = Mode[mode.upper()]
            except KeyError:
                raise ValueError("unknown mode %r: HI_Z, SVMI or SIMV" % mode) from None
        if isinstance(mode, bool) or not isinstance(mode, numbers.Integral):
            raise TypeError("mode must be an ivx.Mode, not %s" % type(mode).__name__)
        if mode not in (0, 1, 2):
            raise ValueError("unknown mode %r: ivx.Mode.HI_Z, SVMI or SIMV" % mode)
        mode = Mode(int(mode))
        inst = self._instrument
        with inst._call() as lib:
            inst._check(lib.ivx_set_mode(inst._dev, self.index, int(mode)),
                        "setting the mode of channel %s" % self.name)
        self._mode = mode
        if mode != Mode.HI_Z:
            self.apply(inst._running_rate)

    def _forcing(self, what: str) -> Mode:
        if self._mode == Mode.HI_Z:
            raise ValueError("channel %s is in HI_Z and forces nothing: set its mode to "
                             "ivx.Mode.SVMI or ivx.Mode.SIMV before %s" % (self.name, what))
        return self._mode

    def value_range(self, mode: Any = None) -> Tuple[float, float]:
        """The lowest and highest value the channel may force in `mode` (by default its own
        mode): volts in ``Mode.SVMI``, amperes in ``Mode.SIMV``, as the instrument's driver
        gives them (a HERON's current range follows its current limit). ValueError for
        ``Mode.HI_Z``, which forces nothing."""
        mode = self._mode if mode is None else mode
        if isinstance(mode, bool) or not isinstance(mode, numbers.Integral) or \
                mode not in (Mode.SVMI, Mode.SIMV):
            raise ValueError("only ivx.Mode.SVMI and SIMV force a value, not %r" % (mode,))
        return self._instrument._value_range(self.index, int(mode))

    def _in_range(self, value: float, name: str, mode: Mode) -> float:
        lo, hi = self.value_range(mode)
        unit = UNITS[mode]
        if not lo <= value <= hi:
            raise ValueError("%s %g %s is out of range for channel %s in %s: %g to %g %s"
                             % (name, value, unit, self.name, mode.name, lo, hi, unit))
        return value

    def constant(self, value: float) -> None:
        """Forces `value`: volts in ``Mode.SVMI`` (0 to 5), amperes in ``Mode.SIMV`` (-0.2 to
        0.2). Takes effect at once, also while a stream runs."""
        mode = self._forcing("constant()")
        value = self._in_range(number(value, "value"), "value", mode)
        self._sources[mode] = Constant(value)
        self.apply(self._instrument._running_rate)

    def wave(self, kind: str, low: float, high: float, frequency: float, *,
             duty: float = 0.5, phase: float = 0.0) -> None:
        """Forces a periodic waveform between `low` and `high` (volts or amperes, as the mode
        says) at `frequency` Hz, starting each capture or stream at `phase` seconds into it.

        `kind`: ``"sine"`` (starts at the midpoint, rising), ``"square"`` (`high` for the
        first `duty` of each period, then `low`), ``"sawtooth"`` (rises from `low` to `high`,
        then jumps back), ``"stairstep"`` (ten rising steps from `low`), ``"triangle"`` (from
        `low` up to `high` at mid-period and back). The frequency may be at most half the
        sample rate of the capture or stream that plays it.
        """
        mode = self._forcing("wave()")
        if not isinstance(kind, str):
            raise TypeError("kind must be a text such as \"sine\", not %s" % type(kind).__name__)
        if kind not in WAVES:
            raise ValueError("unknown waveform %r: %s" % (kind, ", ".join(sorted(WAVES))))
        low = self._in_range(number(low, "low"), "low", mode)
        high = self._in_range(number(high, "high"), "high", mode)
        if low > high:
            raise ValueError("low (%g) is above high (%g)" % (low, high))
        frequency = number(frequency, "frequency")
        if frequency <= 0:
            raise ValueError("frequency must be above 0 Hz, not %g" % frequency)
        duty = number(duty, "duty")
        if not 0.0 <= duty <= 1.0:
            raise ValueError("duty must lie from 0 to 1, not %g" % duty)
        phase = number(phase, "phase")
        self._sources[mode] = Wave(kind, low, high, frequency, duty, phase)
        self.apply(self._instrument._running_rate)

    def arbitrary(self, values: Iterable[float], repeat: bool = True) -> None:
        """Forces `values`, one per sample, from the start of each capture or stream; with
        `repeat` they play over and over, without it the last value holds. Any sequence or
        array of numbers, each within the mode's range."""
        mode = self._forcing("arbitrary()")
        try:
            data = np.asarray(values, dtype=np.float64)
        except (TypeError, ValueError):
            raise TypeError("values must be a sequence of numbers") from None
        if data.ndim != 1:
            raise ValueError("values must be one-dimensional, not of shape %s" % (data.shape,))
        if data.size == 0:
            raise ValueError("values is empty")
        if not np.all(np.isfinite(data)):
            raise ValueError("values must all be finite")
        lo, hi = self.value_range(mode)
        bad = np.flatnonzero((data < lo) | (data > hi))
        if bad.size:
            k = int(bad[0])
            self._in_range(float(data[k]), "values[%d]" % k, mode)
        self._sources[mode] = Arbitrary(np.ascontiguousarray(data, dtype=np.float32),
                                        bool(repeat))
        self.apply(self._instrument._running_rate)

    def apply(self, rate: Optional[float]) -> None:
        """Gives the library the current mode's source; a wave needs the run's `rate` and is
        left for the start of the run when no rate is known yet."""
        if self._mode == Mode.HI_Z:
            return
        src = self._sources[self._mode]
        inst = self._instrument
        what = "setting the output of channel %s" % self.name
        if isinstance(src, Wave):
            if rate is None:
                return
            if src.frequency > rate / 2:
                raise ValueError("channel %s of %s %r: a %s of %g Hz needs at least %g "
                                 "samples per second, not %g" % (
                                     self.name, inst.model, inst.serial, src.kind,
                                     src.frequency, 2 * src.frequency, rate))
            args = wave_arguments(src.kind, src.low, src.high, rate / src.frequency,
                                  src.phase * rate, src.duty)
        with inst._call() as lib:
            if isinstance(src, Constant):
                code = lib.ivx_source_constant(inst._dev, self.index, src.value)
            elif isinstance(src, Wave):
                code = lib.ivx_source_wave(inst._dev, self.index, *args)
            else:
                data = src.values
                code = lib.ivx_source_buffer(inst._dev, self.index,
                                             data.ctypes.data_as(_float_p), data.size,
                                             int(src.repeat))
            inst._check(code, what)
