# The streaming writer every file format shares: opened with the metadata of each instrument
# of a run, it takes one block per instrument as the run delivers them, keeps the counts and
# the places of lost samples, has its format flush what it holds every few seconds and closes
# with the reason the recording ended. Memory stays bounded by a block (and, for .sr, by the
# seconds between two flushes).
from __future__ import annotations

import copy
import errno
import os
import resource
import time
from typing import Any, List, Optional, Sequence

import numpy as np

from .metadata import COMPLETE, Metadata

# Seconds between two flushes: what a killed recording loses at most.
FLUSH_INTERVAL = 2.0
# Room kept free beyond the next block's values: a recording stops while its end still fits.
RESERVE_BYTES = 2 << 20


class WriteFailed(OSError):
    """Writing the file failed (a full disk, a file size limit, an I/O error): the file holds
    what its last flush put there."""


class DiskFull(WriteFailed):
    """The disk holding the file ran out of room: the recording stopped before it did."""


def room(path: str, size: int, pending: int = 0) -> int:
    """Bytes a file of `size` bytes at `path` may still grow by: the free room of its disk
    less `pending` bytes still to be written elsewhere, or less under a file size limit
    (RLIMIT_FSIZE)."""
    try:
        st = os.statvfs(os.path.dirname(os.path.abspath(path)))
        free = st.f_bavail * st.f_frsize - pending
    except OSError:
        free = 1 << 62  # not known: carry on
    soft = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    if soft != resource.RLIM_INFINITY:
        free = min(free, soft - size)
    return free


class Writer:
    """Writes the measurements of a run to one file as they come.

    ``append(blocks)`` takes one block per instrument, in the order of `metadata` (anything
    with ``index``, the index of its first sample at the file's rate, and ``data``, float32 of
    shape (n, 2, 2) [sample, channel, quantity]; averaged blocks also ``minimum`` and
    ``maximum`` of that shape). ``close(reason)`` finishes the file with `reason` in its
    metadata; leaving a ``with`` block closes it, naming the exception that ended it. Samples
    missing between blocks are counted as drops with their place. Made by
    ``ivx.files.open_writer``."""

    # After a failed write the file goes back to its last flush (and its counts with it).
    ROLLS_BACK = True

    def __init__(self, path: str, metadata: Sequence[Metadata]) -> None:
        if not metadata:
            raise ValueError("a file holds at least one instrument")
        self.path = path
        self.metadata: List[Metadata] = [copy.deepcopy(dict(m)) for m in metadata]
        self.average = int(self.metadata[0].get("average", 1) or 1)
        self._next: List[Optional[int]] = [None] * len(self.metadata)
        self._last_flush = time.monotonic()
        self.closed = False
        self._flushed = self._counts()
        self._begin()

    # --- what a format provides ---

    def _begin(self) -> None:
        raise NotImplementedError

    def _write(self, k: int, first: int, data: np.ndarray, minimum: Optional[np.ndarray],
               maximum: Optional[np.ndarray]) -> None:
        raise NotImplementedError

    def _sync(self) -> None:
        """Puts what was written on disk, readable as it stands."""
        raise NotImplementedError

    def _finish(self) -> None:
        """Writes the final metadata and closes the file."""
        raise NotImplementedError

    def _room(self) -> int:
        """Bytes the file may still grow by."""
        if self.path == "-":
            return 1 << 62
        try:
            size = os.path.getsize(self.path)
        except OSError:
            size = 0
        return room(self.path, size)

    def _abandon(self) -> None:
        """Closes the file after a failure to write (a full disk): keep what is there."""
        try:
            self._finish()
        except Exception:
            pass

    # --- the run's side ---

    def append(self, blocks: Sequence[Any]) -> None:
        """One block per instrument (a block of one instrument alone for a file of one)."""
        if self.closed:
            raise ValueError("the file %s is closed" % self.path)
        if not isinstance(blocks, (list, tuple)):
            blocks = [blocks]
        if len(blocks) != len(self.metadata):
            raise ValueError("%d blocks for a file of %d instruments"
                             % (len(blocks), len(self.metadata)))
        # Stopped before the disk fills, so that the end of the file still fits (a format
        # library that meets a full disk may leave its file unreadable).
        need = RESERVE_BYTES + 3 * sum(b.data.nbytes for b in blocks)
        if self._room() < need:
            raise DiskFull(errno.ENOSPC, "the disk is full (the file may grow by less than "
                           "%d MiB)" % -(-need >> 20))
        for k, block in enumerate(blocks):
            self.append_one(k, int(block.index), block.data, getattr(block, "minimum", None),
                            getattr(block, "maximum", None))
            self.output_events(k, getattr(block, "events", ()))
        if time.monotonic() - self._last_flush >= FLUSH_INTERVAL:
            self.flush()

    def append_one(self, k: int, first: int, data: np.ndarray,
                   minimum: Optional[np.ndarray] = None,
                   maximum: Optional[np.ndarray] = None) -> None:
        """The samples of instrument `k` from index `first` on."""
        n = len(data)
        if n == 0:
            return
        meta = self.metadata[k]
        expected = self._next[k]
        if expected is None:
            meta["first_index"] = first
        elif first > expected:
            meta["drops"].append([expected, first - expected])
            meta["dropped"] += first - expected
        elif first < expected:
            raise ValueError("block of instrument %d starts at sample %d, before %d"
                             % (k + 1, first, expected))
        if self.average > 1 and (minimum is None or maximum is None):
            raise ValueError("averaged values need their minimum and maximum")
        try:
            self._write(k, first, data, minimum, maximum)
        except (OSError, RuntimeError) as e:  # h5py reports failed writes as RuntimeError
            raise WriteFailed(getattr(e, "errno", None) or errno.EIO, _what(e)) from e
        meta["samples"] += n
        self._next[k] = first + n

    def output_events(self, k: int, events) -> None:
        """Output underruns of instrument `k` (``ivx.OutputEvent``): where the output ran dry
        ([index of the first sample it held, samples held]) goes into the metadata."""
        for e in events:
            if e.kind == "underrun":
                meta = self.metadata[k]
                meta.setdefault("output_underruns", []).append([int(e.index), int(e.value)])

    def lost_until(self, k: int, end: int) -> None:
        """The values of instrument `k` before index `end` that never came count as dropped
        (a recording whose last block jumped past its end after falling behind)."""
        expected = self._next[k]
        if expected is not None and end > expected:
            self.metadata[k]["drops"].append([expected, end - expected])
            self.metadata[k]["dropped"] += end - expected
            self._next[k] = end

    def _counts(self) -> List[tuple]:
        return [(m["samples"], m["dropped"], len(m["drops"]), m.get("first_index"), n)
                for m, n in zip(self.metadata, self._next)]

    def flush(self) -> None:
        self._last_flush = time.monotonic()
        try:
            self._sync()
        except (OSError, RuntimeError) as e:
            raise WriteFailed(getattr(e, "errno", None) or errno.EIO, _what(e)) from e
        self._flushed = self._counts()

    def close(self, reason: str = COMPLETE) -> None:
        """Finishes the file with `reason` as the end of the recording; twice does nothing."""
        if self.closed:
            return
        self.closed = True
        for meta in self.metadata:
            meta["end"] = reason
        self._finish()

    def fail(self, reason: str, error: Optional[BaseException] = None) -> None:
        """Closes after a failure to write, keeping what reached the file; after a
        ``DiskFull`` (the room for the end is still there) the file closes as usual."""
        if self.closed:
            return
        if isinstance(error, DiskFull):
            try:
                self.close(reason)
                return
            except (OSError, RuntimeError):
                pass
        self.closed = True
        for meta in self.metadata:
            meta["end"] = reason
        if self.ROLLS_BACK:
            for meta, (samples, dropped, drops, first, _) in zip(self.metadata, self._flushed):
                meta.update(samples=samples, dropped=dropped, drops=meta["drops"][:drops])
                if first is None:
                    meta.pop("first_index", None)
        try:
            self._abandon()
        except (OSError, RuntimeError):
            pass  # the file keeps what its last flush wrote

    def __enter__(self) -> Writer:
        return self

    def __exit__(self, kind, error, tb) -> None:
        if kind is None:
            self.close()
        elif isinstance(error, WriteFailed):
            self.fail("write failed: %s" % error, error)
        else:
            self.close(end_reason(error))


def end_reason(error: BaseException) -> str:
    """The end of a recording that `error` stopped, as its metadata says it."""
    from ..errors import Disconnected
    if isinstance(error, KeyboardInterrupt):
        return "interrupted (Ctrl-C)"
    if isinstance(error, Disconnected):
        return "instrument left the bus: %s" % error
    return "failed: %s" % error


def _what(error: BaseException) -> str:
    text = getattr(error, "strerror", None) or str(error)
    return text.split("\n")[0]
