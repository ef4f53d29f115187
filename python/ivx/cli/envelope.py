"""The live view's reduction of a stream to plot columns: every `per_column` consecutive
samples become one column holding the minimum and maximum of each of the four quantities
(A voltage, A current, B voltage, B current), so a plot of one pixel per column shows every
excursion however fast the rate."""

from collections import deque
from typing import Deque, List, Optional

import numpy as np


class Envelope:
    """Columns of min/max over a sliding window of `columns` columns."""

    def __init__(self, columns: int, per_column: int) -> None:
        self.per_column = max(1, int(per_column))
        self.columns = columns
        self.history: Deque[List[Optional[float]]] = deque(maxlen=columns)  # each column: 8 floats, 4 minima then 4 maxima
        self._partial = np.empty((0, 4), dtype=np.float32)

    def add(self, values: np.ndarray, dropped: int = 0) -> List[List[Optional[float]]]:
        """Takes the (n, 4) values of a block (after `dropped` lost samples, which become
        empty columns so that the time axis stays true) and returns the columns completed."""
        parts = [self._partial]
        if dropped:
            lost = min(dropped, self.columns * self.per_column)
            parts.append(np.full((lost, 4), np.nan, dtype=np.float32))
        parts.append(np.asarray(values, dtype=np.float32))
        data = np.concatenate(parts)
        whole = len(data) // self.per_column * self.per_column
        self._partial = data[whole:].copy()
        if not whole:
            return []
        chunks = data[:whole].reshape(-1, self.per_column, 4)
        columns = np.concatenate([chunks.min(axis=1), chunks.max(axis=1)], axis=1)
        out = [[None if np.isnan(x) else round(float(x), 7) for x in col] for col in columns]
        self.history.extend(out)
        return out
