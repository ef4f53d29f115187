# Slow logging: full-rate samples reduced to the mean, minimum and maximum of each interval of
# `per` consecutive sample indices, so a log at 1 sample per second holds what every sample in
# that second did. Intervals are fixed by the sample index (interval k holds indices k*per to
# k*per + per - 1); one that lost samples to a drop gives the values of those that arrived.
from __future__ import annotations

import math
from typing import List, Optional, Tuple

import numpy as np

# The instrument rates slow logging runs at: 1, 2 or 5 times a power of ten samples per
# interval, so the intervals have round lengths.
_STEPS = (1, 2, 5)

Piece = Tuple[int, np.ndarray, np.ndarray, np.ndarray]  # first interval, mean, min, max


def plan(rate: float, average: Optional[int], lowest: float) -> Tuple[float, int]:
    """(instrument rate, samples per interval) for an output of `rate` values per second
    with `average` samples each, or for `average` None and `rate` below the instrument's
    `lowest` rate, the smallest round count of samples that brings it within range."""
    if average is not None:
        if isinstance(average, bool) or not isinstance(average, (int, np.integer)):
            raise TypeError("average must be an integer, not %s" % type(average).__name__)
        if average < 1:
            raise ValueError("average must be at least 1, not %d" % average)
        return rate, int(average)
    if rate >= lowest:
        return rate, 1
    need = lowest / rate
    decade = 10 ** max(0, math.floor(math.log10(need)))
    for scale in (decade, decade * 10):
        for step in _STEPS:
            if step * scale >= need:
                return rate * step * scale, int(step * scale)
    raise AssertionError("unreachable")


class Averager:
    """Reduces the blocks of one instrument's stream (index, data at full rate) to pieces of
    consecutive intervals."""

    def __init__(self, per: int) -> None:
        self.per = per
        self._left = np.empty((0, 2, 2), np.float32)  # samples of an interval not yet whole
        self._left_index = np.empty(0, np.int64)

    def add(self, first: int, data: np.ndarray) -> List[Piece]:
        index = np.concatenate([self._left_index,
                                first + np.arange(len(data), dtype=np.int64)])
        values = np.concatenate([self._left, data]) if len(self._left) else data
        intervals = index // self.per
        # The last interval is whole only once its last index has come.
        last_whole = (index[-1] + 1) % self.per == 0 if len(index) else True
        keep = len(index) if last_whole else int(np.searchsorted(intervals, intervals[-1]))
        self._left = values[keep:].copy()
        self._left_index = index[keep:].copy()
        if keep == 0:
            return []
        intervals, values = intervals[:keep], values[:keep]
        starts = np.flatnonzero(np.diff(intervals)) + 1
        bounds = np.concatenate([[0], starts])
        counts = np.diff(np.concatenate([bounds, [keep]])).reshape(-1, 1, 1)
        mean = (np.add.reduceat(values.astype(np.float64), bounds, axis=0) / counts)
        low = np.minimum.reduceat(values, bounds, axis=0)
        high = np.maximum.reduceat(values, bounds, axis=0)
        ids = intervals[bounds]
        # Split where whole intervals are missing, so each piece is consecutive.
        gaps = np.flatnonzero(np.diff(ids) != 1) + 1
        pieces = []
        for a, b in zip([0, *gaps.tolist()], [*gaps.tolist(), len(ids)]):
            pieces.append((int(ids[a]), mean[a:b].astype(np.float32), low[a:b].copy(),
                           high[a:b].copy()))
        return pieces
