# The streaming writer every file format shares: opened with the metadata of each instrument
# of a run, it takes one block per instrument as the run delivers them, keeps the counts and
# the places of lost samples, has its format flush what it holds every few seconds and closes
# with the reason the recording ended. Memory stays bounded by a block (and, for .sr, by the
# seconds between two flushes).
from __future__ import annotations

import copy
import time
from typing import Any, List, Optional, Sequence

import numpy as np

from .metadata import COMPLETE, Metadata

# Seconds between two flushes: what a killed recording loses at most.
FLUSH_INTERVAL = 2.0


class Writer:
    """Writes the measurements of a run to one file as they come.

    ``append(blocks)`` takes one block per instrument, in the order of `metadata` (anything
    with ``index``, the index of its first sample at the file's rate, and ``data``, float32 of
    shape (n, 2, 2) [sample, channel, quantity]; averaged blocks also ``minimum`` and
    ``maximum`` of that shape). ``close(reason)`` finishes the file with `reason` in its
    metadata; leaving a ``with`` block closes it, naming the exception that ended it. Samples
    missing between blocks are counted as drops with their place. Made by
    ``ivx.files.open_writer``."""

    def __init__(self, path: str, metadata: Sequence[Metadata]) -> None:
        if not metadata:
            raise ValueError("a file holds at least one instrument")
        self.path = path
        self.metadata: List[Metadata] = [copy.deepcopy(dict(m)) for m in metadata]
        self.average = int(self.metadata[0].get("average", 1) or 1)
        self._next: List[Optional[int]] = [None] * len(self.metadata)
        self._last_flush = time.monotonic()
        self.closed = False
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
        for k, block in enumerate(blocks):
            self.append_one(k, int(block.index), block.data, getattr(block, "minimum", None),
                            getattr(block, "maximum", None))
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
        self._write(k, first, data, minimum, maximum)
        meta["samples"] += n
        self._next[k] = first + n

    def flush(self) -> None:
        self._last_flush = time.monotonic()
        self._sync()

    def close(self, reason: str = COMPLETE) -> None:
        """Finishes the file with `reason` as the end of the recording; twice does nothing."""
        if self.closed:
            return
        self.closed = True
        for meta in self.metadata:
            meta["end"] = reason
        self._finish()

    def fail(self, reason: str) -> None:
        """Closes after a failure to write, keeping what reached the file."""
        if self.closed:
            return
        self.closed = True
        for meta in self.metadata:
            meta["end"] = reason
        self._abandon()

    def __enter__(self) -> Writer:
        return self

    def __exit__(self, kind, error, tb) -> None:
        if kind is None:
            self.close()
        elif isinstance(error, OSError):
            self.fail("write failed: %s" % error)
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
