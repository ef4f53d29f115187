# The one place where the SCPI server reaches an instrument: its identity and ranges, its
# outputs, readings over an aperture and sweeps, all through the package's Instrument
# (`measure`, `sweep`, the channels and the current limit). Every call holds one lock of the
# process, as every open instrument takes part in each run.
from __future__ import annotations

import threading
import time
from typing import Any, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from ..channel import Mode

LOCK = threading.RLock()
FUNCTIONS = {"VOLTage": Mode.SVMI, "CURRent": Mode.SIMV}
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
        self.current_limits: Tuple[int, ...] = tuple(instrument.current_limits)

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
        "CURRent"), as the instrument's driver gives it."""
        with LOCK:
            lo, hi = self.instrument.channels[channel].value_range(FUNCTIONS[function])
        return float(lo), float(hi)

    def aperture_range(self) -> Tuple[float, float]:
        """The shortest aperture (one sample at the run's rate) and the longest."""
        with LOCK:
            rate = self.instrument.run_rate(None)
        return 1.0 / rate, APERTURE_MAX

    @property
    def has_current_limit(self) -> bool:
        return bool(self.current_limits)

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
        """The smallest current limit that covers `amperes`, in mA (ValueError if none
        does)."""
        need = abs(amperes) * 1000.0
        for ma in sorted(self.current_limits):
            if need <= ma + 1e-9:
                with LOCK:
                    self.instrument.current_limit = ma
                return ma
        raise ValueError("the highest current limit is %g A" % (max(self.current_limits,
                                                                    default=0) / 1000))

    def current_limit(self) -> float:
        """The current limit set now, in amperes (for an instrument that has one)."""
        with LOCK:
            return self.instrument.current_limit / 1000.0

    def off(self) -> None:
        with LOCK:
            self.instrument.off()

    # --- measuring ---

    def measure(self, aperture: float) -> Reading:
        with LOCK:
            start = time.monotonic() - self.epoch
            r = self.instrument.measure(aperture=aperture)
        return Reading(np.asarray(r.voltage, dtype=float), np.asarray(r.current, dtype=float),
                       start)

    def sweep(self, channel: int, function: str, values: Sequence[float], settle: float,
              aperture: float, limit: Optional[float]) -> SweepResult:
        """Channel `channel` forces each of `values` in turn; each point is the mean over
        `aperture` after `settle` seconds. With `limit`, the sweep stops at the first point
        whose measured (unforced) quantity goes beyond it. A failure part way returns the
        points measured before it, and says why in `stopped`."""
        stopped = None
        with LOCK:
            begun = time.monotonic() - self.epoch
            try:
                r = self.instrument.sweep("ab"[channel], FUNCTIONS[function],
                                          values=list(values), settle=settle,
                                          aperture=aperture, limit=limit)
            except Exception as e:
                r = getattr(e, "result", None)
                if r is None:
                    raise
                stopped = str(e)
        if stopped is None and r.limited and limit is not None:
            stopped = "the limit %g %s was passed at %g %s" % (
                limit, "A" if function == "VOLTage" else "V", r.set[-1],
                "V" if function == "VOLTage" else "A")
        return SweepResult(np.asarray(r.set, dtype=float), np.asarray(r.voltage, dtype=float),
                           np.asarray(r.current, dtype=float),
                           np.asarray(r.compliance, dtype=bool),
                           np.asarray(r.time, dtype=float) + begun, stopped)
