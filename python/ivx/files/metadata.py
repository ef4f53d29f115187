# What a measurement file says about its measurement: one dictionary per instrument (identity,
# versions, the rate the instrument ran at, the start time with the host clock's state, each
# channel's mode and source, drops, units, why the recording ended), built from open
# instruments and kept as plain JSON-able values so that every format stores the same record.
from __future__ import annotations

import ctypes
import datetime
import math
from typing import TYPE_CHECKING, Any, Dict, List, Optional

import numpy as np

from .. import _lib
from .._version import __version__
from ..channel import UNITS as FORCED_UNITS, Arbitrary, Constant, Mode, Wave

if TYPE_CHECKING:
    from ..channel import Channel
    from ..instrument import Instrument

Metadata = Dict[str, Any]

# The four measured columns of every file, in the order of ``Capture.data``'s last two axes.
QUANTITIES = (("a_voltage", 0, 0, "V"), ("a_current", 0, 1, "A"),
              ("b_voltage", 1, 0, "V"), ("b_current", 1, 1, "A"))
UNITS = {"voltage": "V", "current": "A", "time": "s"}

# Why a recording ended, as its metadata says it.
COMPLETE = "complete"
UNFINISHED = "unfinished (the recording process stopped without closing the file)"


def utc_now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def iso(t: Optional[datetime.datetime]) -> Optional[str]:
    """ISO 8601 in UTC to the microsecond, e.g. 2027-01-02T03:04:05.678901Z."""
    if t is None:
        return None
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def parse_iso(text: Optional[str]) -> Optional[datetime.datetime]:
    if not text:
        return None
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


class _Timex(ctypes.Structure):
    # struct timex of Linux: `modes` first, then longs; 256 bytes hold it on every ABI.
    _fields_ = [("modes", ctypes.c_uint), ("rest", ctypes.c_char * 252)]


def clock_source() -> str:
    """The host clock that start times come from, and whether it is synchronised."""
    state = None
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        state = libc.adjtimex(ctypes.byref(_Timex()))
    except (OSError, AttributeError):
        pass
    if state is None or state < 0:
        return "host system clock (CLOCK_REALTIME), synchronisation unknown"
    if state == 5:  # TIME_ERROR: the kernel's clock is not synchronised
        return "host system clock (CLOCK_REALTIME), not synchronised"
    return "host system clock (CLOCK_REALTIME), synchronised"


def describe_source(channel: Channel) -> Dict[str, Any]:
    """A channel's mode and what it forces, as plain values."""
    mode = channel.mode
    out: Dict[str, Any] = {"mode": mode.name}
    if mode == Mode.HI_Z:
        out["source"] = {"kind": "none"}
        return out
    unit = FORCED_UNITS[mode]
    src = channel._sources[mode]
    if isinstance(src, Constant):
        out["source"] = {"kind": "constant", "value": src.value, "unit": unit}
    elif isinstance(src, Wave):
        out["source"] = {"kind": "wave", "shape": src.kind, "low": src.low, "high": src.high,
                         "frequency_Hz": src.frequency, "duty": src.duty,
                         "phase_s": src.phase, "unit": unit}
    elif isinstance(src, Arbitrary):
        out["source"] = {"kind": "buffer", "values": int(len(src.values)),
                         "repeat": src.repeat, "unit": unit}
    return out


def of_instrument(inst: Instrument, rate: float, instrument_rate: float, average: int,
                  start: Optional[datetime.datetime]) -> Metadata:
    """The record of one instrument of a run, as the run starts."""
    limit = None
    if inst.model == "HERON":
        try:
            limit = inst.current_limit
        except Exception:  # a departed instrument: the file says it is not known
            limit = None
    try:
        library: Optional[str] = _lib.text(inst._ctx.lib.ivx_version())
    except Exception:
        library = None
    return {
        "model": inst.model, "serial": inst.serial, "firmware": inst.firmware,
        "hardware": inst.hardware, "library_version": library,
        "package_version": __version__,
        "rate": rate, "instrument_rate": instrument_rate, "average": average,
        "start_time": iso(start), "clock": clock_source(),
        "channels": {ch.name: describe_source(ch) for ch in inst.channels},
        "current_limit_mA": limit,
        "samples": 0, "dropped": 0, "drops": [], "output_underruns": [],
        "units": dict(UNITS),
        "end": UNFINISHED,
    }


def plain(value: Any) -> Any:
    """`value` with NumPy scalars and tuples made into JSON's own types."""
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):
        return value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def columns(average: int) -> List[str]:
    """The measured column names of a file: a_voltage_V ... and, for averaged values, the
    minimum and maximum of each interval beside its mean."""
    names = ["%s_%s" % (q, unit) for q, _, _, unit in QUANTITIES]
    if average > 1:
        names += ["%s_%s_%s" % (q, unit, which) for which in ("min", "max")
                  for q, _, _, unit in QUANTITIES]
    return names


def sample_index(first: int, n: int, drops) -> np.ndarray:
    """The sample indices of n values kept from index `first` on, where `drops` lists
    [index of the first sample lost, samples lost] in order."""
    index = first + np.arange(n, dtype=np.int64)
    pushed = 0
    for at, lost in sorted(drops):
        position = int(at) - first - pushed  # values kept before this drop
        if 0 <= position <= n:
            index[position:] += int(lost)
        pushed += int(lost)
    return index
