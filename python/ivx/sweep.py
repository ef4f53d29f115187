# Readings and sweeps: a reading is the mean and spread of both channels over an aperture; a
# sweep plays a staircase on one channel in a single run and gives each level's means over its
# aperture after its settle time. Both are one call of the library (ivx_measure, ivx_sweep),
# which checks, plays and reduces; this module checks arguments with the package's messages,
# runs the call where Ctrl-C can stop it, and keeps what was measured when it fails.
from __future__ import annotations

import ctypes
import dataclasses
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _lib
from ._checks import distinct_instruments, number
from ._measured import Measured
from .capture import Capture
from .channel import UNITS, Mode
from .files import save_table

if TYPE_CHECKING:
    from .instrument import Instrument

_LOG, _DUAL = 1, 2  # IVX_SWEEP_LOG, IVX_SWEEP_DUAL
# After Ctrl-C, how long the stopped run may take to hand back what it measured.
_FINISH = 5.0
# Beyond the run's own duration: its start and its end (as for captures).
_START_ALLOWANCE = 3.0


@dataclasses.dataclass
class Reading:
    """One reading of an instrument over an aperture, as a meter with an integration time
    gives it: ``voltage`` and ``current`` are the means of channels A and B (shape (2,),
    float64), ``voltage_std`` and ``current_std`` their standard deviations over the
    ``aperture`` (seconds, ``samples`` samples at ``rate`` samples per second)."""

    serial: str
    model: str
    voltage: np.ndarray
    current: np.ndarray
    voltage_std: np.ndarray
    current_std: np.ndarray
    aperture: float
    rate: float
    samples: int


class SweepResult(Measured):
    """The levels of a sweep and what one instrument measured at each.

    ``set`` (n,) the levels played (volts in SVMI, amperes in SIMV); ``voltage`` and
    ``current`` (2, n) the means over each level's aperture of channels A and B (A then B,
    as captures give them; views of ``data``, shape (n, 2, 2)); ``compliance`` (n,) True
    where the swept channel did not reach its level; ``time`` (n,) the start of each level's
    aperture in seconds from the start of the run; ``rate`` the run's sample rate;
    ``capture`` every sample of the run (an ``ivx.Capture``). ``limited`` is True when the
    sweep stopped at its limit: the last level is the first one beyond it. ``channel`` ("A" or
    "B") and ``mode`` name the swept channel, of ``serial`` when ``swept`` is True and of the
    first instrument of the run otherwise.
    """

    def __init__(self, serial: str, model: str, swept: bool, channel: str, mode: Mode,
                 levels: np.ndarray, data: np.ndarray, compliance: np.ndarray,
                 time: np.ndarray, rate: float, capture: Capture, settle: float,
                 aperture: float, limit: Optional[float], limited: bool) -> None:
        self.serial = serial
        self.model = model
        self.swept = swept
        self.channel = channel
        self.mode = mode
        self.set = levels
        self.data = data
        self.compliance = compliance
        self.time = time
        self.rate = rate
        self.capture = capture
        self.settle = settle
        self.aperture = aperture
        self.limit = limit
        self.limited = limited

    @property
    def points(self) -> int:
        """The number of levels measured."""
        return len(self.set)

    def __len__(self) -> int:
        return len(self.set)

    def table(self) -> Dict[str, np.ndarray]:
        """The result as named columns: the level set, the means of both channels, the
        compliance flags and the times."""
        unit = UNITS[self.mode]
        return {"set_" + unit: self.set, "a_voltage_V": self.voltage[0],
                "a_current_A": self.current[0], "b_voltage_V": self.voltage[1],
                "b_current_A": self.current[1], "compliance": self.compliance,
                "time_s": self.time}

    def save(self, path: Any) -> None:
        """Writes the table of levels and means with what the sweep was (instrument,
        channel, mode, settle, aperture, limit, rate) to `path`: .csv, .npz, .h5 or .npy
        (``ivx.files.load_table`` reads it back; ``capture.save`` keeps every sample)."""
        save_table(path, self.table(), {
            "kind": "sweep", "model": self.model, "serial": self.serial,
            "swept": self.swept, "channel": self.channel, "mode": self.mode.name,
            "settle_s": self.settle, "aperture_s": self.aperture, "limit": self.limit,
            "limited": self.limited, "rate": self.rate})

    def __repr__(self) -> str:
        return "<ivx.SweepResult of %s %r: channel %s in %s, %d levels%s%s>" % (
            self.model, self.serial, self.channel, self.mode.name, len(self.set),
            ", %d in compliance" % int(self.compliance.sum()) if self.compliance.any() else "",
            ", stopped at the limit" if self.limited else "")


class SweepInterrupted(KeyboardInterrupt):
    """Ctrl-C during a sweep: ``results`` holds the levels measured before it (one
    ``ivx.SweepResult`` per instrument, as ``ivx.sweep`` gives them), ``result`` the first."""

    def __init__(self, results: List[SweepResult]) -> None:
        super().__init__("sweep interrupted after %d levels" % (len(results[0]) if results
                                                                 else 0))
        self.results = results
        self.result = results[0] if results else None


def levels(start: Optional[float] = None, stop: Optional[float] = None,
           points: Optional[int] = None, *, step: Optional[float] = None,
           values: Optional[Sequence[float]] = None, spacing: str = "linear",
           dual: bool = False) -> np.ndarray:
    """The levels of a sweep as float64: `values` as given, or from `start` to `stop` in
    `points` levels (ends included) or by `step`; ``spacing="log"`` spaces `points` levels
    evenly on a log scale; ``dual=True`` goes back down again (the top level once)."""
    if spacing not in ("linear", "log"):
        raise ValueError("spacing is \"linear\" or \"log\", not %r" % (spacing,))
    if values is not None:
        if start is not None or stop is not None or points is not None or step is not None:
            raise TypeError("give values= or start=, stop= and points= or step=, not both")
        if spacing != "linear":
            raise TypeError("spacing= does not apply to values=")
        try:
            out = np.array(values, dtype=np.float64)
        except (TypeError, ValueError):
            raise TypeError("values must be a sequence of numbers") from None
        if out.ndim != 1 or out.size == 0:
            raise ValueError("values must be a non-empty sequence of numbers")
        if not np.all(np.isfinite(out)):
            raise ValueError("values must all be finite")
        return np.concatenate([out, out[-2::-1]]) if dual else out
    if start is None or stop is None:
        raise TypeError("give start= and stop= (with points= or step=), or values=")
    start, stop = number(start, "start"), number(stop, "stop")
    if (points is None) == (step is None):
        raise TypeError("give either points= or step=")
    n = 0
    if points is not None:
        if isinstance(points, bool) or not isinstance(points, (int, np.integer)):
            raise TypeError("points must be an integer, not %s" % type(points).__name__)
        if points < 1:
            raise ValueError("a sweep has at least one point, not %d" % points)
        n = int(points)
    step_value = 0.0
    if step is not None:
        step_value = number(step, "step")
        if step_value == 0:
            raise ValueError("step must not be 0")
        if spacing == "log":
            raise TypeError("spacing=\"log\" takes points=, not step=")
        if (stop - start) / step_value < -1e-9:
            raise ValueError("a step of %g never gets from %g to %g" % (step_value, start, stop))
    if spacing == "log" and not start * stop > 0:
        raise ValueError("a log sweep runs between two levels of one sign, both not 0, not "
                         "%g and %g" % (start, stop))
    flags = (_LOG if spacing == "log" else 0) | (_DUAL if dual else 0)
    lib = _lib.load()
    count = lib.ivx_sweep_levels(start, stop, n, step_value, flags, None, 0)
    if count < 0:
        raise ValueError("too many levels from %g to %g" % (start, stop))
    out = np.empty(count, dtype=np.float64)
    lib.ivx_sweep_levels(start, stop, n, step_value, flags,
                         out.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), count)
    return out


def _channel_index(channel: Any) -> int:
    if isinstance(channel, str) and channel.lower() in ("a", "b"):
        return "ab".index(channel.lower())
    index = getattr(channel, "index", channel)
    if isinstance(index, bool) or index not in (0, 1):
        raise ValueError("channel is \"a\" or \"b\", not %r" % (channel,))
    return int(index)


def _forcing_mode(mode: Any) -> Mode:
    if isinstance(mode, str):
        try:
            mode = Mode[mode.upper()]
        except KeyError:
            raise ValueError("a sweep forces ivx.Mode.SVMI or ivx.Mode.SIMV, not %r"
                             % mode) from None
    if mode not in (Mode.SVMI, Mode.SIMV) or isinstance(mode, bool):
        raise ValueError("a sweep forces ivx.Mode.SVMI or ivx.Mode.SIMV, not %r" % (mode,))
    return Mode(mode)


def _samples_of(seconds: float, rate: float) -> int:
    return int(round(seconds * rate))


def check(instruments: Sequence[Instrument], channel: Any, mode: Any, levels_: np.ndarray,
          settle: Any, aperture: Any, limit: Any, rate: Optional[float]
          ) -> Tuple[List[Instrument], int, Mode, float, float, float, float]:
    """Everything a sweep checks before it drives anything (ValueError, TypeError): gives
    (instruments, channel index, mode, rate, settle, aperture, limit or 0)."""
    instruments = distinct_instruments(instruments, "sweep")
    for inst in instruments:
        inst._usable()
    swept = instruments[0]
    index = _channel_index(channel)
    mode = _forcing_mode(mode)
    run_at = swept.run_rate(rate)
    for inst in instruments:
        inst.check_rate(run_at)
    ch = swept.channels[index]
    lo, hi = ch.value_range(mode)
    unit = UNITS[mode]
    bad = np.flatnonzero((levels_ < lo) | (levels_ > hi))
    if bad.size:
        k = int(bad[0])
        raise ValueError("level %d of the sweep, %g %s, is out of range for channel %s in %s: "
                         "%g to %g %s" % (k, levels_[k], unit, ch.name, mode.name, lo, hi, unit))
    settle = number(settle, "settle")
    aperture = number(aperture, "aperture")
    if settle < 0:
        raise ValueError("settle must not be negative, not %g s" % settle)
    if _samples_of(aperture, run_at) < 1:
        raise ValueError("an aperture of %g s holds no sample at %g samples per second (at "
                         "least %g s)" % (aperture, run_at, 1.0 / run_at))
    limit_value = 0.0
    if limit is not None:
        limit_value = number(limit, "limit")
        limit_unit = "A" if mode == Mode.SVMI else "V"
        if limit_value <= 0:
            raise ValueError("limit must be above 0 %s, not %g" % (limit_unit, limit_value))
        choices = swept.current_limits if mode == Mode.SVMI else ()
        if choices and limit_value > choices[-1] / 1000.0:
            raise ValueError("a %s limits its current to at most %g A, not %g A"
                             % (swept.model, choices[-1] / 1000.0, limit_value))

    return instruments, index, mode, run_at, settle, aperture, limit_value


def sweep(instruments: Sequence[Instrument], channel: Union[str, int], mode: Any,
          start: Optional[float] = None, stop: Optional[float] = None,
          points: Optional[int] = None, *, step: Optional[float] = None,
          values: Optional[Sequence[float]] = None, spacing: str = "linear",
          dual: bool = False, settle: float = 1e-3, aperture: float = 1e-3,
          limit: Optional[float] = None, rate: Optional[float] = None,
          timeout: Optional[float] = None) -> List[SweepResult]:
    """Sweeps `channel` of the first of `instruments` while the others measure, all in one
    run, and gives one ``ivx.SweepResult`` per instrument, in the order given. The arguments
    are those of ``Instrument.sweep``."""
    levels_ = levels(start, stop, points, step=step, values=values, spacing=spacing,
                     dual=dual)
    instruments, index, mode, run_at, settle, aperture, limit_value = check(
        instruments, channel, mode, levels_, settle, aperture, limit, rate)
    swept = instruments[0]
    ch = swept.channels[index]
    settle_n, aperture_n = _samples_of(settle, run_at), _samples_of(aperture, run_at)
    n = len(levels_)
    total = n * (settle_n + aperture_n)
    if timeout is None:
        timeout = total / run_at + _START_ALLOWANCE
    timeout = number(timeout, "timeout")
    if not 0 < timeout * 1000 < 2 ** 32:
        raise ValueError("timeout must be above 0 s and below 49 days")


    setup = _lib.SweepSetup(index, int(mode), levels_.ctypes.data_as(
        ctypes.POINTER(ctypes.c_double)), n, settle, aperture, run_at, limit_value,
        int(timeout * 1000))
    lib = swept._ctx.lib
    counts = (ctypes.c_size_t(), ctypes.c_size_t(), ctypes.c_size_t())
    if lib.ivx_sweep_timing(ctypes.byref(setup), *[ctypes.byref(c) for c in counts]) < 0:
        raise ValueError("this sweep cannot be played: %d levels of %g s" %
                         (n, settle + aperture))
    total = counts[2].value
    k = len(instruments)
    means = [np.zeros((n, 2, 2), dtype=np.float32) for _ in instruments]
    samples = [np.zeros((total, 2, 2), dtype=np.float32) for _ in instruments]
    compliance = np.zeros(n, dtype=np.uint8)
    done = ctypes.c_size_t()
    devs = (_lib.c_device_p * k)(*[i._dev for i in instruments])
    mean_p = (_lib.c_float_p * k)(*[m.ctypes.data_as(_lib.c_float_p) for m in means])
    sample_p = (_lib.c_float_p * k)(*[s.ctypes.data_as(_lib.c_float_p) for s in samples])
    ctx = swept._ctx
    keep = (setup, levels_, means, samples, compliance, done, devs, mean_p, sample_p)

    def results() -> List[SweepResult]:
        got = done.value
        true_rate = ctypes.c_double()
        lib.ivx_get_rate(swept._dev, ctypes.byref(true_rate))
        run_rate = true_rate.value or run_at
        per = settle_n + aperture_n
        times = (np.arange(got) * per + settle_n) / run_rate
        flags = compliance[:got].astype(bool)
        measured = got * per
        # The library stops after the first level beyond the limit, which may be the last.
        quantity = 1 if mode == Mode.SVMI else 0
        limited = bool(limit is not None and got > 0 and
                       abs(float(means[0][got - 1, index, quantity])) > limit_value)
        out = []
        for inst, m, s in zip(instruments, means, samples):
            out.append(SweepResult(inst.serial, inst.model, inst is swept, ch.name, mode,
                                   levels_[:got].copy(), m[:got], flags.copy(), times,
                                   run_rate, Capture(inst.serial, inst.model, run_rate,
                                                     s[:measured]),
                                   settle, aperture, limit, limited))
        return out

    swept._prepare_run(run_at)
    try:
        code = ctx.run_blocking(lambda: lib.ivx_sweep(
            ctx.handle, ctypes.byref(setup), devs, k, mean_p, sample_p,
            compliance.ctypes.data_as(ctypes.c_void_p), ctypes.byref(done)),
            lambda: lib.ivx_cancel(ctx.handle), keep=keep, finish=_FINISH)
    except KeyboardInterrupt:
        _after_failure(instruments)
        partial = results()
        for r in partial:
            r.limited = False
        raise SweepInterrupted(partial) from None
    except BaseException:
        _after_failure(instruments)
        raise
    ch._mode = Mode.HI_Z  # the library rests the swept channel after the sweep
    if code < 0:
        _after_failure(instruments)
        partial = results()
        for r in partial:
            r.limited = False
        gone = [i for i in instruments if i._ctx.is_departed(i._dev)]
        culprit = gone[0] if gone else swept
        try:
            culprit._check(int(code), "sweep of %d levels" % n)
        except Exception as e:
            e.results = partial  # type: ignore[attr-defined]
            e.result = partial[0]  # type: ignore[attr-defined]
            raise
    return results()


def _after_failure(instruments: Sequence[Instrument]) -> None:
    for inst in instruments:
        inst._off_after_failure()


def measure(inst: Instrument, aperture: float = 0.1, rate: Optional[float] = None) -> Reading:
    """``Instrument.measure``: one reading over `aperture` seconds."""
    inst._usable()
    aperture = number(aperture, "aperture")
    rate = inst.run_rate(rate)
    inst.check_rate(rate)
    n = _samples_of(aperture, rate)
    if n < 1:
        raise ValueError("an aperture of %g s holds no sample at %g samples per second (at "
                         "least %g s)" % (aperture, rate, 1.0 / rate))
    mean = (ctypes.c_double * 4)()
    sdev = (ctypes.c_double * 4)()
    ctx = inst._ctx
    inst._prepare_run(rate)
    try:
        code = ctx.run_blocking(lambda: ctx.lib.ivx_measure(ctx.handle, inst._dev, rate,
                                                            aperture, mean, sdev),
                                lambda: ctx.lib.ivx_cancel(ctx.handle), keep=(mean, sdev))
        if code < 0:
            inst._check(code, "reading over %g s" % aperture)
    except BaseException:
        inst._off_after_failure()
        raise
    m, s = np.array(mean[:]), np.array(sdev[:])
    return Reading(inst.serial, inst.model, m[0::2].copy(), m[1::2].copy(), s[0::2].copy(),
                   s[1::2].copy(), aperture, rate, n)
