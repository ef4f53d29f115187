# Streams: a run without end whose measurements the library keeps in a ring per instrument
# and a loop reads as blocks, each with the index of its first sample and the count of
# samples lost just before it; one instrument or several in step. Reads wait in short
# slices, so Ctrl-C ends a wait at once.
from __future__ import annotations

import ctypes
import dataclasses
import datetime
import time
from collections import deque
import warnings
from typing import TYPE_CHECKING, Any, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _lib, errors
from ._checks import SAMPLE_BYTES, distinct_instruments, fits_in_memory, number
from ._measured import Measured
from .averaging import Averager, Piece, plan
from .errors import DropWarning, SamplesDropped, Timeout
from .events import OutputEvent, take, underruns

if TYPE_CHECKING:
    from .instrument import Instrument

_READ_SLICE_MS = 50
# A running stream that delivers nothing for this long (beyond its start) has stalled.
_STALL = 5.0
_ON_DROP = ("warn", "raise", "ignore")


class Block(Measured):
    """Consecutive samples of a stream.

    ``index``: the index of the first sample since the stream began; ``dropped``: samples lost
    just before this block because the reader was late (so ``index`` jumped by as many);
    ``events``: the output changes and underruns (``ivx.OutputEvent``) whose first sample lies
    in this block (or before it, not yet told), and ``underruns`` how many of them are
    underruns (the output ran dry; ``index`` of the event says where).
    ``voltage`` and ``current``: float32 arrays of shape (2, n), [channel, sample], views of
    ``data``, shape (n, 2, 2). ``start_time``: the UTC time (a ``datetime``) of the block's
    first sample. In an averaged stream each value is the mean of an interval of samples, and
    ``minimum`` and ``maximum`` (shape (n, 2, 2) like ``data``) hold its extremes.
    """

    __slots__ = ("index", "dropped", "data", "rate", "minimum", "maximum", "start_time",
                 "events")

    def __init__(self, index: int, dropped: int, data: np.ndarray, rate: float,
                 minimum: Optional[np.ndarray] = None, maximum: Optional[np.ndarray] = None,
                 start_time: Optional[datetime.datetime] = None) -> None:
        self.index = index
        self.dropped = dropped
        self.data = data
        self.rate = rate
        self.minimum = minimum
        self.maximum = maximum
        self.start_time = start_time
        self.events: List[OutputEvent] = []

    @property
    def underruns(self) -> int:
        """How many of ``events`` are output underruns."""
        return underruns(self.events)

    @property
    def time(self) -> np.ndarray:
        """Sample times in seconds since the stream began."""
        return (self.index + np.arange(len(self.data))) / self.rate

    def __len__(self) -> int:
        return len(self.data)

    def __repr__(self) -> str:
        return "<ivx.Block samples %d to %d%s>" % (
            self.index, self.index + len(self.data) - 1,
            ", %d dropped before" % self.dropped if self.dropped else "")


class _Reader:
    """Reads one instrument's ring into blocks and keeps its counts."""

    def __init__(self, inst: Instrument, block_samples: int, per: int = 1) -> None:
        self.inst = inst
        self.averager = Averager(per) if per > 1 else None
        self.pieces: "deque[Piece]" = deque()
        self.index = 0
        self.dropped = 0
        self.warned = False
        self.rate = 0.0  # the rate the instrument really runs at, known once it started
        self.scratch = np.empty((block_samples, 2, 2), dtype=np.float32)
        self._scratch_p = self.scratch.ctypes.data_as(_lib.c_float_p)
        self._first = ctypes.c_uint64()
        self._lost = ctypes.c_uint64()
        self._first_p = ctypes.byref(self._first)
        self._lost_p = ctypes.byref(self._lost)
        self._last_data = time.monotonic() + _STALL  # the start may take a while
        self.events: List[OutputEvent] = []  # taken, not yet on a block
        self.averaged_events: List[OutputEvent] = []  # at the values' index, not yet on one

    def read(self, stream: Stream) -> Optional[Block]:
        """The next block, or None once the stream has ended."""
        if self.averager is None:
            return self._read(stream)
        per = self.averager.per
        while not self.pieces:
            block = self._read(stream)
            if block is None:
                return None
            self.pieces.extend(self.averager.add(block.index, block.data))
            # Output changes go with the value whose interval holds their first sample.
            self.averaged_events.extend(dataclasses.replace(e, index=e.index // per)
                                        for e in block.events)
        first, mean, low, high = self.pieces.popleft()
        rate = self.rate / per
        out = Block(first, first - self.index, mean, rate, low, high,
                    stream.time_of(first, rate))
        end = first + len(mean)
        out.events = [e for e in self.averaged_events if e.index < end]
        self.averaged_events = [e for e in self.averaged_events if e.index >= end]
        self.index = first + len(mean)
        self.dropped += out.dropped
        return out

    def _read(self, stream: Stream) -> Optional[Block]:
        inst = self.inst
        lib = inst._ctx.lib
        while True:
            if inst._gone:
                inst._usable()
            n = lib.ivx_stream_read(inst._dev, self._scratch_p, len(self.scratch),
                                    self._first_p, self._lost_p, _READ_SLICE_MS)
            if n > 0:
                self._last_data = time.monotonic()
                first = self._first.value
                if stream.start_time is None:
                    # The samples up to this one took their duration to measure: the run
                    # began that long ago (a little less: transfers take a moment).
                    stream.start_time = _now() - datetime.timedelta(
                        seconds=(first + n) / self.rate)
                block = Block(first, self._lost.value, self.scratch[:n].copy(), self.rate,
                              start_time=stream.start_time +
                              datetime.timedelta(seconds=first / self.rate))
                self.events.extend(take(inst))
                end = first + n
                block.events = [e for e in self.events if e.index < end]
                self.events = [e for e in self.events if e.index >= end]
                if self.averager is None:
                    self.index = block.index + n
                    self.dropped += block.dropped
                return block
            if n == 0:
                return None
            if n != errors.TIMEOUT:
                inst._check(n, "reading the stream")
            if time.monotonic() - self._last_data > _STALL:
                raise Timeout("the stream of %s %r delivered nothing for %g s"
                              % (inst.model, inst.serial, _STALL), errors.TIMEOUT, inst.serial)


class Stream:
    """A running stream; iterate over it for ``ivx.Block`` objects (a tuple of them, one per
    instrument in the order given, for a stream of several from ``ivx.stream``).

    Made by ``Instrument.stream()`` or ``ivx.stream()``. Every open instrument runs in it,
    all started on the same instant; only the named ones are read. It stops when the loop
    over it ends, at ``close()`` or at the end of a ``with`` block; afterwards the outputs are
    as they were set. ``index`` is the number of samples read or dropped so far and
    ``dropped`` the number dropped (of the first instrument; ``dropped_each`` for all).
    ``start_time`` is the UTC time of sample 0, known once the first block came.

    Slow logging: with ``average=N``, or a `rate` below the instruments' lowest, each value of
    a block is the mean of an interval of instrument samples (``minimum`` and ``maximum`` of
    the block hold its extremes); ``rate`` is then the rate of those values,
    ``instrument_rate`` the rate the instruments run at and ``average`` the samples per value.
    """

    def __init__(self, instruments: Sequence[Instrument], rate: Optional[float], on_drop: str,
                 block_samples: Optional[int], buffer_seconds: Optional[float],
                 single: bool = True, average: Optional[int] = None) -> None:
        if on_drop not in _ON_DROP:
            raise ValueError("on_drop must be one of %s, not %r" % (", ".join(_ON_DROP), on_drop))
        instruments = list(instruments)
        for inst in instruments:
            inst._usable()
        rate = instruments[0].run_rate(rate)
        lowest = max(inst.rate_range[0] for inst in instruments)
        rate, per = plan(rate, average, lowest)
        for inst in instruments:
            inst.check_rate(rate)
        # What the first instrument's timer makes of it: the rate of its blocks' times.
        actual = instruments[0].actual_rate(rate)
        if block_samples is None:
            block_samples = max(256, int(actual / 10))
        if isinstance(block_samples, bool) or not isinstance(block_samples, int):
            raise TypeError("block_samples must be an integer")
        if block_samples < 1:
            raise ValueError("block_samples must be at least 1")
        ring = 0
        if buffer_seconds is not None:
            buffer_seconds = number(buffer_seconds, "buffer_seconds")
            ring = int(buffer_seconds * actual)
            if ring < 1:
                raise ValueError("buffer_seconds holds no sample at %g samples per second"
                                 % actual)
            fits_in_memory(ring * SAMPLE_BYTES * len(instruments),
                           "a stream buffer of %g s at %g samples per second"
                           % (buffer_seconds, actual))
        self.instruments = instruments
        self.instrument = instruments[0]
        # What the first instrument's timer makes of it: the rate of its blocks' times.
        self.instrument_rate = actual
        self.average = per
        self.rate = actual / per
        self.start_time: Optional[datetime.datetime] = None
        self.on_drop = on_drop
        self._single = single
        self._running = False
        self._readers = [_Reader(inst, block_samples, per) for inst in instruments]
        first = instruments[0]
        ctx = first._ctx
        with first._call(locked=True) as lib:
            first._check(lib.ivx_set_stream_buffer(ctx.handle, ring), "sizing the stream buffer")
            first._prepare_run(rate)
            try:
                for inst in instruments:
                    inst._running_rate = inst.actual_rate(rate)
                first._check(lib.ivx_stream_start(ctx.handle, rate), "starting a stream")
                for reader in self._readers:
                    reader.rate = reader.inst._made_rate()
                self.instrument_rate = self._readers[0].rate
                self.rate = self.instrument_rate / per
            except BaseException:
                for inst in instruments:
                    inst._running_rate = None
                    inst._off_after_failure()
                raise
        self._running = True

    @property
    def index(self) -> int:
        """Samples read or dropped so far (of the first instrument): the next block's index."""
        return self._readers[0].index

    @property
    def dropped(self) -> int:
        """Samples dropped so far (of the first instrument)."""
        return self._readers[0].dropped

    @property
    def dropped_each(self) -> List[int]:
        """Samples dropped so far by each instrument, in the order given."""
        return [r.dropped for r in self._readers]

    def time_of(self, index: int, rate: Optional[float] = None) -> Optional[datetime.datetime]:
        """The UTC time of sample `index` at `rate` (by default ``rate``), once the stream
        has delivered."""
        if self.start_time is None:
            return None
        return self.start_time + datetime.timedelta(seconds=index / (rate or self.rate))

    def __repr__(self) -> str:
        return "<ivx.Stream of %s at %g samples per second: %s, %d samples, %d dropped>" % (
            ", ".join("%s %r" % (i.model, i.serial) for i in self.instruments), self.rate,
            "running" if self._running else "stopped", self.index, sum(self.dropped_each))

    def __iter__(self) -> Stream:
        return self

    def __enter__(self) -> Stream:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __next__(self) -> Union[Block, Tuple[Block, ...]]:
        if not self._running:
            raise StopIteration
        try:
            blocks = []
            for reader in self._readers:
                block = reader.read(self)
                if block is None:
                    self.close()
                    raise StopIteration
                if block.dropped:
                    self._dropped(reader, block)
                blocks.append(block)
            return blocks[0] if self._single else tuple(blocks)
        except StopIteration:
            raise
        except BaseException:
            self._stop(failed=True)
            raise

    def _dropped(self, reader: _Reader, block: Block) -> None:
        inst = reader.inst
        text = ("stream of %s %r dropped %d samples before sample %d: the reader is slower "
                "than %g samples per second" % (inst.model, inst.serial, block.dropped,
                                                block.index, reader.rate))
        if self.on_drop == "raise":
            raise SamplesDropped(text, block.dropped, block.index, inst.serial)
        if self.on_drop == "warn" and not reader.warned:
            reader.warned = True
            warnings.warn(text + " (later losses are counted in Block.dropped and "
                          "Stream.dropped)", DropWarning, stacklevel=3)

    def _stop(self, failed: bool) -> None:
        if not self._running:
            return
        self._running = False
        for inst in self.instruments:
            inst._running_rate = None
        ctx = self.instrument._ctx
        try:
            with ctx.lock:
                code = ctx.lib.ivx_stream_stop(ctx.handle)
        finally:
            if failed:
                for inst in self.instruments:
                    inst._off_after_failure()
        for inst in self.instruments:
            if inst._gone or not inst._open:
                continue
            if code < 0 and not failed:
                inst._check(code, "stopping the stream")
            if not failed:
                # The library switches the outputs off at the end of a stream; inside the
                # `with` block they hold as set, as after a capture.
                for ch in inst.channels:
                    mode = ch.mode
                    ch.mode = mode

    def close(self) -> None:
        """Stops the stream; the outputs stay as set. Closing twice does nothing."""
        self._stop(failed=False)

    def __del__(self) -> None:
        # A loop left by `break` drops the stream: it stops (later, if the garbage
        # collector runs this inside a library callback).
        if getattr(self, "_running", False):
            self.instrument._ctx.later(self._stop_quietly)

    def _stop_quietly(self) -> None:
        try:
            self._stop(failed=False)
        except Exception:
            pass


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def stream(instruments: Sequence[Instrument], rate: Optional[float] = None, *,
           on_drop: str = "warn",
           block_samples: Optional[int] = None,
           buffer_seconds: Optional[float] = None,
           average: Optional[int] = None) -> Stream:
    """A stream of several open instruments in step (started on the same instant); each
    step of the loop gives a tuple of ``ivx.Block`` objects, one per instrument in the order
    given, each with its own ``index`` and ``dropped``. Arguments as for
    ``Instrument.stream``."""
    instruments = distinct_instruments(instruments, "stream")
    return Stream(instruments, rate, on_drop, block_samples, buffer_seconds, single=False,
                  average=average)
