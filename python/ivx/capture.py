# Captures: a fixed number of sample instants from one or several instruments of one run,
# measured into NumPy arrays that the library fills in place (16 bytes per sample instant,
# no Python object per sample). The run goes to the context's runner thread so that Ctrl-C
# ends the wait at once.
from __future__ import annotations

import datetime
import os
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Union

import numpy as np

from . import _lib, files
from ._checks import SAMPLE_BYTES, distinct_instruments, fits_in_memory, number
from ._measured import Measured
from .files.metadata import COMPLETE, iso, of_instrument, utc_now
from .notebook import capture_html
from .events import OutputEvent, take, underruns
from .stream import Stream

if TYPE_CHECKING:
    from .instrument import Instrument

_HOLD = 1  # IVX_CAPTURE_HOLD: modes and outputs stay as they are after the run


class Capture(Measured):
    """The measurements of one instrument in one capture (or read from a file).

    ``voltage`` and ``current`` are float32 arrays of shape (2, n), indexed [channel, sample]
    (channel 0 is A), in volts and amperes; both are views of ``data``, shape (n, 2, 2)
    indexed [sample, channel, quantity]. ``rate`` is the sample rate in samples per second
    that the instrument really ran at (its timer makes the nearest rate its period allows to
    the one asked for), ``index`` each sample's index at that rate (0, 1, 2, ... unless
    samples were lost) and ``time`` its time in seconds from ``start_time``, the UTC time (a
    ``datetime``) of sample 0. Averaged captures (``average`` > 1) hold the mean of each
    interval in ``data`` and its extremes in ``minimum`` and ``maximum``. ``metadata`` says
    what the file formats keep: identity, versions, channel settings, drops, why a recording
    ended. ``save(path)`` writes a file (see ``ivx.files``), ``ivx.load(path)`` reads one.
    """

    def __init__(self, serial: str, model: str, rate: float, data: np.ndarray, *,
                 start_time: Optional[datetime.datetime] = None,
                 metadata: Optional[Dict[str, Any]] = None,
                 minimum: Optional[np.ndarray] = None, maximum: Optional[np.ndarray] = None,
                 index: Optional[np.ndarray] = None,
                 events: Optional[List[OutputEvent]] = None) -> None:
        self.serial = serial
        #: The output changes and underruns of the run (``ivx.OutputEvent``), by index.
        self.events: List[OutputEvent] = list(events or [])
        self.model = model
        self.rate = rate
        self.data = data
        self.start_time = start_time
        self.metadata: Dict[str, Any] = dict(metadata or {})
        self.minimum = minimum
        self.maximum = maximum
        # Kept only where it is not simply 0, 1, 2, ...
        if index is not None and len(index) and (index[0] != 0 or
                                                 index[-1] != len(index) - 1):
            self._index: Optional[np.ndarray] = np.asarray(index, dtype=np.int64)
        else:
            self._index = None

    @property
    def underruns(self) -> int:
        """How many times the output ran dry in the run (each one also in ``events``)."""
        return underruns(self.events)

    @property
    def average(self) -> int:
        """How many instrument samples each value is the mean of (1: not averaged)."""
        return int(self.metadata.get("average", 1) or 1)

    @property
    def index(self) -> np.ndarray:
        """Each sample's index at ``rate`` (int64)."""
        if self._index is not None:
            return self._index
        return np.arange(len(self.data), dtype=np.int64)

    @property
    def time(self) -> np.ndarray:
        """Sample times in seconds from ``start_time`` (float64, made on each access)."""
        return self.index / self.rate

    @property
    def samples(self) -> int:
        """The number of sample instants."""
        return len(self.data)

    def __len__(self) -> int:
        return len(self.data)

    def __repr__(self) -> str:
        started = "" if self.start_time is None else ", from %s" % iso(self.start_time)
        return "<ivx.Capture of %s %r: %d samples at %g samples per second (%g s)%s>" % (
            self.model, self.serial, len(self.data), self.rate,
            len(self.data) / self.rate if self.rate else 0.0, started)

    def _repr_html_(self) -> str:
        return capture_html(self)

    def save(self, path: Union[str, os.PathLike]) -> None:
        """Writes the capture to `path`: .h5, .sr, .csv, .npz or .npy, as its name ends."""
        save(path, self)

    def _file_metadata(self) -> Dict[str, Any]:
        """The record a file of this capture starts from (counts are made as it is written)."""
        meta = dict(self.metadata)
        meta.setdefault("model", self.model)
        meta.setdefault("serial", self.serial)
        meta.setdefault("average", 1)
        meta.setdefault("instrument_rate", self.rate)
        meta.setdefault("units", {"voltage": "V", "current": "A", "time": "s"})
        meta.setdefault("channels", {})
        meta["rate"] = self.rate
        meta["start_time"] = iso(self.start_time)
        meta.update(samples=0, dropped=0, drops=[])
        if self.events:
            meta["output_underruns"] = [[int(e.index), int(e.value)] for e in self.events
                                        if e.kind == "underrun"]
        return meta


def sample_count(samples: Optional[int], seconds: Optional[float], rate: float) -> int:
    """The number of sample instants that `samples` or `seconds` (exactly one) asks for."""
    if (samples is None) == (seconds is None):
        raise TypeError("give either samples= or seconds=")
    if samples is not None:
        if isinstance(samples, bool) or not isinstance(samples, (int, np.integer)):
            raise TypeError("samples must be an integer, not %s" % type(samples).__name__)
        n = int(samples)
    else:
        n = int(round(number(seconds, "seconds") * rate))
    if n < 1:
        raise ValueError("a capture takes at least one sample, not %d" % n)
    return n


def capture(instruments: Sequence[Instrument], samples: Optional[int] = None,
            rate: Optional[float] = None, *, seconds: Optional[float] = None,
            timeout: Optional[float] = None, average: Optional[int] = None) -> List[Capture]:
    """Captures from several open instruments in one run: they start on the same instant
    and each gives an ``ivx.Capture``, in the order given. `samples` or `seconds` and `rate`
    as for ``Instrument.capture``; `timeout` (seconds) bounds the wait, by default the
    capture's duration and a few seconds more (and longer while it is still measuring). Raises ``ivx.Timeout``, ``ivx.Disconnected``
    or ``ivx.Error``, and then switches the outputs of every instrument of the run off.
    Ctrl-C ends the wait at once, stops the run and switches the outputs off too.
    `average` as for ``Instrument.capture``."""
    instruments = distinct_instruments(instruments, "capture")
    for inst in instruments:
        inst._usable()
    rate = instruments[0].run_rate(rate)
    lowest = max(inst.rate_range[0] for inst in instruments)
    if average is not None or rate < lowest:
        return _averaged(instruments, samples, rate, seconds, average)
    for inst in instruments:
        inst.check_rate(rate)
    n = sample_count(samples, seconds, instruments[0].actual_rate(rate))
    fits_in_memory(n * SAMPLE_BYTES * len(instruments), "a capture of %d samples" % n)
    # No timeout: the library's own deadline (the duration and a few seconds, put off while
    # the run still measures).
    limit = 0.0
    if timeout is not None:
        limit = number(timeout, "timeout")
        if not 0 < limit * 1000 < 2 ** 32:
            raise ValueError("timeout must be above 0 s and below 49 days")

    data = [np.empty((n, 2, 2), dtype=np.float32) for _ in instruments]
    ctx = instruments[0]._ctx
    k = len(instruments)
    devs = (_lib.c_device_p * k)(*[i._dev for i in instruments])
    outs = (_lib.c_float_p * k)(*[d.ctypes.data_as(_lib.c_float_p) for d in data])
    instruments[0]._prepare_run(rate)
    before = utc_now()
    try:
        code = ctx.run_blocking(lambda: ctx.lib.ivx_capture_ex(
            ctx.handle, rate, n, int(limit * 1000), devs, outs, k, _HOLD),
            lambda: _cancel(ctx), keep=data)
        if code < 0:
            gone = [i for i in instruments if i._ctx.is_departed(i._dev)]
            culprit = gone[0] if gone else instruments[0]
            what = "capture of %d samples" % n
            if k > 1:
                what += " from %s" % ", ".join(repr(i.serial) for i in instruments)
            culprit._check(code, what)
    except BaseException:
        for inst in instruments:
            inst._off_after_failure()
        raise
    # The last sample came in just before the call returned; the first, its duration
    # earlier, and not before the run was asked for.
    start = max(before, utc_now() - datetime.timedelta(seconds=n / rate))
    out = []
    for inst, d in zip(instruments, data):
        made = inst._made_rate()
        meta = of_instrument(inst, made, made, 1, start)
        meta.update(samples=n, end=COMPLETE)
        out.append(Capture(inst.serial, inst.model, made, d, start_time=start, metadata=meta,
                           events=take(inst)))
    return out


def _averaged(instruments: List[Instrument], samples: Optional[int], rate: float,
              seconds: Optional[float], average: Optional[int]) -> List[Capture]:
    """A capture of averaged values, read from a stream: memory for the values only."""
    with Stream(instruments, rate, "ignore", None, None, single=False,
                average=average) as stream:
        n = sample_count(samples, seconds, stream.rate)
        parts: List[List[Any]] = [[] for _ in instruments]
        got = 0
        for blocks in stream:
            assert isinstance(blocks, tuple)
            for part, block in zip(parts, blocks):
                part.append(block)
            got = min(sum(len(b) for b in part) for part in parts)
            if got >= n:
                break
        metas = []
        for inst, part in zip(instruments, parts):
            meta = of_instrument(inst, stream.rate, stream.instrument_rate, stream.average,
                                 stream.start_time)
            metas.append(meta)
    out = []
    for inst, part, meta in zip(instruments, parts, metas):
        def joined(name: str) -> np.ndarray:
            return np.concatenate([getattr(b, name) for b in part])[:n]
        index = np.concatenate([b.index + np.arange(len(b)) for b in part])[:n]
        meta.update(samples=len(index), end=COMPLETE,
                    dropped=int(index[-1] + 1 - len(index)) if len(index) else 0)
        events = [e for b in part for e in b.events if e.index < n]
        out.append(Capture(inst.serial, inst.model, stream.rate, joined("data"),
                           start_time=stream.start_time, metadata=meta,
                           minimum=joined("minimum"), maximum=joined("maximum"), index=index,
                           events=events))
    return out


def _cancel(ctx) -> None:
    """Ctrl-C during a capture: the library stops the run (the call returns at once)."""
    ctx.lib.ivx_cancel(ctx.handle)


def save(path: Union[str, os.PathLike], captures: Union[Capture, Sequence[Capture]]) -> None:
    """Writes one capture, or several of one run, to `path` in the format its name says."""
    if isinstance(captures, Capture):
        captures = [captures]
    captures = list(captures)
    if not captures:
        raise ValueError("nothing to save")
    with files.open_writer(path, [c._file_metadata() for c in captures]) as writer:
        for k, cap in enumerate(captures):
            index = cap.index
            breaks = np.flatnonzero(np.diff(index) != 1) + 1
            for a, b in zip([0, *breaks.tolist()], [*breaks.tolist(), len(index)]):
                writer.append_one(k, int(index[a]) if len(index) else 0, cap.data[a:b],
                                  None if cap.minimum is None else cap.minimum[a:b],
                                  None if cap.maximum is None else cap.maximum[a:b])
        reason = captures[0].metadata.get("end")
        writer.close(reason if reason and reason != files.UNFINISHED else files.COMPLETE)


def load_all(path: Union[str, os.PathLike]) -> List[Capture]:
    """Every instrument's capture in a file that the package wrote, in the file's order."""
    out = []
    for entry in files.read(path):
        meta = dict(entry["metadata"])
        rate = float(meta.get("rate") or 0.0)
        index = entry.get("index")
        if index is None:
            index = np.rint(entry["time"] * rate).astype(np.int64)
        out.append(Capture(str(meta.get("serial", "")), str(meta.get("model", "")), rate,
                           entry["data"], start_time=files.parse_iso(meta.get("start_time")),
                           metadata=meta, minimum=entry.get("minimum"),
                           maximum=entry.get("maximum"), index=np.asarray(index)))
    return out


def load(path: Union[str, os.PathLike]) -> Capture:
    """The capture in a file of one instrument (``load_all`` reads a file of several)."""
    captures = load_all(path)
    if len(captures) != 1:
        raise ValueError("%s holds %d instruments: use ivx.load_all()"
                         % (os.fspath(path), len(captures)))
    return captures[0]
