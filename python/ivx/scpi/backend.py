# The one place where the SCPI server reaches an instrument: its identity and ranges, its
# outputs, readings over an aperture and sweeps, all through the package's Instrument
# (`measure`, `sweep`, the channels and the current limit). Every call holds one lock of the
# process, as every open instrument takes part in each run.
from __future__ import annotations

import threading
import time
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from ..channel import LIMITS, Mode

LOCK = threading.RLock()
FUNCTIONS = {"VOLTage": Mode.SVMI, "CURRent": Mode.SIMV}
HERON_LIMITS_MA = (200, 400, 2000)
APERTURE_MAX = 10.0  # seconds: the longest reading one command may take


class Reading(NamedTuple):
    """Means of both channels over one aperture: voltage and current (2,), A then B, and
    the start of the aperture in seconds since the server started."""
    voltage: np.ndarray
    current: np.ndarray
    time: float


class SweepResult(NamedTuple):
    """A sweep's points: `set` (n,), `voltage` and `current` (2, n), `compliance` (n,),
    `time` (n,) since the server started, and why it stopped early (None: it did not)."""
    set: np.ndarray
    voltage: np.ndarray
    current: np.ndarray
    compliance: np.ndarray
    time: np.ndarray
    stopped: Optional[str]


class Backend:
    """An open ``ivx.Instrument`` as the SCPI commands use it."""

    def __init__(self, instrument: Any, epoch: float) -> None:
        self.instrument = instrument
        self.epoch = epoch

    # --- identity and ranges ---

    @property
    def model(self) -> str:
        return str(self.instrument.model)

    @property
    def serial(self) -> str:
        return str(self.instrument.serial)

    @property
    def firmware(self) -> str:
        return str(self.instrument.firmware)

    def value_range(self, channel: int, function: str) -> Tuple[float, float]:
        """The lowest and highest value channel `channel` forces in `function` ("VOLTage" or
        "CURRent"), as the instrument gives it."""
        mode = FUNCTIONS[function]
        asked = getattr(self.instrument.channels[channel], "value_range", None)
        if callable(asked):
            lo, hi = asked(mode)
            return float(lo), float(hi)
        lo, hi, _ = LIMITS[mode]
        return lo, hi

    def aperture_range(self) -> Tuple[float, float]:
        """The shortest aperture (one sample at the run's rate) and the longest."""
        with LOCK:
            rate = self.instrument.run_rate(None)
        return 1.0 / rate, APERTURE_MAX

    @property
    def has_current_limit(self) -> bool:
        return self.model == "HERON"

    # --- outputs ---

    def set_output(self, channel: int, function: Optional[str], level: float) -> None:
        """Channel `channel` forces `level` in `function`, or is high impedance for None."""
        ch = self.instrument.channels[channel]
        with LOCK:
            if function is None:
                ch.mode = Mode.HI_Z
                return
            mode = FUNCTIONS[function]
            if ch.mode != mode:
                ch.mode = mode
            ch.constant(level)

    def set_current_limit(self, amperes: float) -> int:
        """HERON: the smallest current limit that covers `amperes`, in mA (ValueError if
        none does)."""
        need = abs(amperes) * 1000.0
        for ma in HERON_LIMITS_MA:
            if need <= ma + 1e-9:
                with LOCK:
                    self.instrument.current_limit = ma
                return ma
        raise ValueError("the highest current limit is %g A" % (HERON_LIMITS_MA[-1] / 1000))

    def off(self) -> None:
        with LOCK:
            self.instrument.off()

    # --- measuring ---

    def measure(self, aperture: float) -> Reading:
        with LOCK:
            start = time.monotonic() - self.epoch
            measure = getattr(self.instrument, "measure", None)
            if callable(measure):
                r = measure(aperture=aperture)
                return Reading(np.asarray(r.voltage, dtype=float),
                               np.asarray(r.current, dtype=float), start)
            cap = self.instrument.capture(seconds=aperture)
            return Reading(cap.voltage.mean(axis=1).astype(float),
                           cap.current.mean(axis=1).astype(float), start)

    def sweep(self, channel: int, function: str, values: Sequence[float], settle: float,
              aperture: float, limit: Optional[float]) -> SweepResult:
        """Channel `channel` forces each of `values` in turn; each point is the mean over
        `aperture` after `settle` seconds. With `limit`, the sweep stops at the first point
        whose measured (unforced) quantity goes beyond it."""
        inst = self.instrument
        mode = FUNCTIONS[function]
        with LOCK:
            begun = time.monotonic() - self.epoch
            sweep = getattr(inst, "sweep", None)
            if callable(sweep):
                kwargs = {} if limit is None else {"limit": limit}
                try:
                    r = sweep("ab"[channel], mode, values=list(values), settle=settle,
                              aperture=aperture, **kwargs)
                    stopped = getattr(r, "stopped", None)
                except Exception as e:
                    r = getattr(e, "result", None)
                    if r is None:
                        raise
                    stopped = str(e)
                return SweepResult(np.asarray(r.set, dtype=float),
                                   np.asarray(r.voltage, dtype=float),
                                   np.asarray(r.current, dtype=float),
                                   np.asarray(r.compliance, dtype=bool),
                                   np.asarray(r.time, dtype=float) + begun,
                                   stopped if isinstance(stopped, str) else None)
            return self._point_by_point(channel, mode, values, settle, aperture, limit)

    def _point_by_point(self, channel: int, mode: Mode, values: Sequence[float],
                        settle: float, aperture: float,
                        limit: Optional[float]) -> SweepResult:
        ch = self.instrument.channels[channel]
        if ch.mode != mode:
            ch.mode = mode
        rate = self.instrument.run_rate(None)
        skip = int(round(settle * rate))
        rows: List[Tuple[float, np.ndarray, np.ndarray, float]] = []
        stopped = None
        for value in values:
            ch.constant(value)
            start = time.monotonic() - self.epoch
            cap = self.instrument.capture(samples=skip + max(1, int(round(aperture * rate))))
            v = cap.voltage[:, skip:].mean(axis=1).astype(float)
            i = cap.current[:, skip:].mean(axis=1).astype(float)
            rows.append((value, v, i, start + settle))
            other = i[channel] if mode == Mode.SVMI else v[channel]
            if limit is not None and abs(other) > limit:
                ch.mode = Mode.HI_Z
                stopped = "the limit %g %s was passed at %g" % (
                    limit, "A" if mode == Mode.SVMI else "V", value)
                break
        forced = [(r[1] if mode == Mode.SVMI else r[2])[channel] for r in rows]
        tolerance = 0.05 if mode == Mode.SVMI else 0.002
        return SweepResult(np.array([r[0] for r in rows]),
                           np.array([r[1] for r in rows]).T.reshape(2, -1),
                           np.array([r[2] for r in rows]).T.reshape(2, -1),
                           np.abs(np.array(forced) - np.array([r[0] for r in rows]))
                           > tolerance, np.array([r[3] for r in rows]), stopped)
