"""The live view's memory of one instrument's run: the newest samples themselves in a ring, and
levels of min/max envelopes (with sums for the statistics) of ever coarser bins, so that a view
of any span of the history is drawn from a few thousand bins however long the span, and the
statistics of a span come from sums rather than from every sample."""

import threading
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

QUANTITIES = 4            # A voltage, A current, B voltage, B current
SUMS = 10                 # per channel: sum V, sum I, sum V^2, sum I^2, sum V*I
FIRST_BIN = 16            # samples in a bin of the finest level
FACTOR = 4                # bins of one level in a bin of the next
LEVEL_BINS = 1 << 17      # most bins one level keeps
RAW_SAMPLES = 1 << 22     # sample instants kept themselves (about 64 MB)


class _Level:
    """Bins of `size` samples, bin j covering samples [j*size, (j+1)*size), in a ring."""

    def __init__(self, size: int, capacity: int) -> None:
        self.size = size
        self.capacity = capacity
        self.low = np.full((capacity, QUANTITIES), np.nan, np.float32)
        self.high = np.full((capacity, QUANTITIES), np.nan, np.float32)
        self.sums = np.zeros((capacity, SUMS), np.float64)
        self.count = np.zeros(capacity, np.int64)
        self.end = 0          # bins completed

    @property
    def start(self) -> int:
        return max(0, self.end - self.capacity)

    def put(self, first: int, low, high, sums, count) -> None:
        if first > self.end:  # bins skipped over (samples lost) hold nothing
            gap = np.arange(max(self.end, first - self.capacity), first) % self.capacity
            self.low[gap] = self.high[gap] = np.nan
            self.sums[gap], self.count[gap] = 0.0, 0
        n = len(low)
        at = np.arange(first, first + n) % self.capacity
        self.low[at], self.high[at], self.sums[at], self.count[at] = low, high, sums, count
        self.end = first + n

    def take(self, j0: int, j1: int):
        at = np.arange(j0, j1) % self.capacity
        return self.low[at], self.high[at], self.sums[at], self.count[at]


def _sums(values: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Per row of (..., k, 4) samples (NaN for lost ones): the (..., 10) sums and the count."""
    v = values.astype(np.float64)
    valid = ~np.isnan(v[..., 0])
    v = np.where(np.isnan(v), 0.0, v)
    out = np.empty(v.shape[:-2] + (SUMS,), np.float64)
    for ch in range(2):
        volts, amps = v[..., 2 * ch], v[..., 2 * ch + 1]
        out[..., 5 * ch + 0] = volts.sum(axis=-1)
        out[..., 5 * ch + 1] = amps.sum(axis=-1)
        out[..., 5 * ch + 2] = (volts * volts).sum(axis=-1)
        out[..., 5 * ch + 3] = (amps * amps).sum(axis=-1)
        out[..., 5 * ch + 4] = (volts * amps).sum(axis=-1)
    return out, valid.sum(axis=-1)


def statistics(sums: np.ndarray, count: int, low: np.ndarray, high: np.ndarray,
               rate: float) -> Dict[str, object]:
    """Mean, minimum, maximum, standard deviation and RMS of each quantity, and per channel the
    charge (integral of I dt) and energy (integral of V*I dt), from summed bins."""
    out: Dict[str, object] = {"samples": int(count), "seconds": count / rate}
    if not count:
        return out
    total = sums.sum(axis=0) if sums.ndim == 2 else sums
    lo = np.nanmin(low, axis=0) if len(low) else np.full(QUANTITIES, np.nan)
    hi = np.nanmax(high, axis=0) if len(high) else np.full(QUANTITIES, np.nan)
    traces = {}
    for ch, name in enumerate("ab"):
        for q, unit in enumerate("vi"):
            s, s2 = total[5 * ch + q], total[5 * ch + 2 + q]
            mean = s / count
            var = max(0.0, s2 / count - mean * mean)
            k = 2 * ch + q
            traces[name + unit] = {"mean": mean, "min": _num(lo[k]), "max": _num(hi[k]),
                                   "std": var ** 0.5, "rms": (s2 / count) ** 0.5}
        traces[name + "q"] = total[5 * ch + 1] / rate
        traces[name + "e"] = total[5 * ch + 4] / rate
    out.update(traces)
    return out


def _num(x) -> Optional[float]:
    return None if np.isnan(x) else float(x)


class History:
    """The measurements of one instrument, by sample index since the run began. The reader
    thread adds blocks; page requests read views and statistics; `lock` keeps them apart and
    is held only while arrays are copied."""

    def __init__(self, rate: float, seconds: float, raw_samples: int = RAW_SAMPLES) -> None:
        self.rate = rate
        self.lock = threading.Lock()
        self.raw = np.full((raw_samples, QUANTITIES), np.nan, np.float32)
        self.end = 0
        want = max(1, int(seconds * rate))
        self.levels: List[_Level] = []
        size = FIRST_BIN
        while True:
            bins = -(-want // size) + FACTOR
            self.levels.append(_Level(size, min(LEVEL_BINS, bins)))
            if bins <= LEVEL_BINS:
                break
            size *= FACTOR

    @property
    def raw_start(self) -> int:
        return max(0, self.end - len(self.raw))

    @property
    def start(self) -> int:
        """The first sample index the history still knows something of."""
        top = self.levels[-1]
        return min(self.raw_start, top.start * top.size)

    def add(self, index: int, values: np.ndarray) -> None:
        """The (n, 4) values of the samples from `index` on; samples skipped since the last
        block were lost and become gaps."""
        with self.lock:
            if index > self.end:
                self._write(self.end, np.full((min(index - self.end, len(self.raw)),
                                                QUANTITIES), np.nan, np.float32), index)
            # In pieces the ring holds, so that the levels see every sample of a long block.
            step = max(1, len(self.raw) // 2)
            for at in range(0, max(1, len(values)), step):
                piece = values[at:at + step]
                self._write(index + at, piece, index + at + len(piece))
                self._reduce()

    def _write(self, index: int, values: np.ndarray, end: int) -> None:
        n, cap = len(values), len(self.raw)
        if n > cap:
            values, index = values[-cap:], index + n - cap
            n = cap
        at = index % cap
        first = min(n, cap - at)
        self.raw[at:at + first] = values[:first]
        self.raw[:n - first] = values[first:]
        self.end = end

    def _reduce(self) -> None:
        finest = self.levels[0]
        size = finest.size
        j0 = max(finest.end, self.raw_start // size + (1 if self.raw_start % size else 0))
        j1 = self.end // size
        if j1 > j0:
            at = np.arange(j0 * size, j1 * size) % len(self.raw)
            chunk = self.raw[at].reshape(-1, size, QUANTITIES)
            with np.errstate(invalid="ignore"):
                low, high = np.fmin.reduce(chunk, axis=1), np.fmax.reduce(chunk, axis=1)
            sums, count = _sums(chunk)
            finest.put(j0, low, high, sums, count)
        for below, level in zip(self.levels, self.levels[1:]):
            j0 = max(level.end, -(-below.start // FACTOR))
            j1 = below.end // FACTOR
            if j1 <= j0:
                break
            low, high, sums, count = below.take(j0 * FACTOR, j1 * FACTOR)
            with np.errstate(invalid="ignore"):
                level.put(j0, np.fmin.reduce(low.reshape(-1, FACTOR, QUANTITIES), axis=1),
                          np.fmax.reduce(high.reshape(-1, FACTOR, QUANTITIES), axis=1),
                          sums.reshape(-1, FACTOR, SUMS).sum(axis=1),
                          count.reshape(-1, FACTOR).sum(axis=1))

    def samples(self, i0: int, i1: int) -> Tuple[int, np.ndarray]:
        """(first index, (n, 4) values) of the samples from i0 to i1 that are still kept."""
        with self.lock:
            i0, i1 = max(i0, self.raw_start), min(i1, self.end)
            if i1 <= i0:
                return i0, np.empty((0, QUANTITIES), np.float32)
            return i0, self.raw[np.arange(i0, i1) % len(self.raw)]

    def _source(self, i0: int, per_column: float) -> Optional[_Level]:
        """The coarsest level whose bins are no longer than `per_column` samples and that
        still reaches back to i0, or None for the samples themselves; failing both the level
        that reaches back furthest."""
        i0 = max(i0, self.start)   # nothing is known before: no store need reach further
        best = None
        for level in self.levels:
            if level.size <= per_column and level.start * level.size <= i0:
                best = level
        if best is None and self.raw_start > i0:
            best = self.levels[-1]
        return best

    def view(self, i0: int, i1: int, columns: int) -> Dict[str, Any]:
        """What a plot of `columns` columns shows from sample i0 to i1: the samples themselves
        when there are few enough ("samples": first index and (n, 4) values), else per column
        the minimum and maximum of each quantity ("columns": (columns, 8), NaN where no sample
        is known)."""
        span = max(1, i1 - i0)
        columns = max(1, columns)
        if span <= 2 * columns and self.raw_start <= max(i0, self.start):
            first, values = self.samples(i0, i1 + 1)
            return {"kind": "samples", "first": first, "values": values}
        with self.lock:
            source = self._source(i0, span / columns)
            size = 1 if source is None else source.size
            lo_bin, hi_bin = (self.raw_start, self.end) if source is None else (source.start,
                                                                               source.end)
            j0, j1 = max(i0 // size, lo_bin), min(-(-i1 // size), hi_bin)
            if j1 <= j0:
                return {"kind": "columns", "values": np.full((columns, 8), np.nan, np.float32)}
            if source is None:
                low = high = self.raw[np.arange(j0, j1) % len(self.raw)]
            else:
                low, high, _, _ = source.take(j0, j1)
        # Bin j goes to the column that holds its first sample.
        col = ((np.arange(j0, j1) * size - i0) * columns // span).clip(0, columns - 1)
        starts = np.searchsorted(col, np.arange(columns))
        present = np.zeros(columns, bool)
        present[col] = True
        out = np.full((columns, 8), np.nan, np.float32)
        idx = starts[present]
        with np.errstate(invalid="ignore"):
            out[present, :4] = np.fmin.reduceat(low, idx, axis=0)
            out[present, 4:] = np.fmax.reduceat(high, idx, axis=0)
        return {"kind": "columns", "values": out}

    def stats(self, i0: int, i1: int) -> Dict[str, object]:
        """The statistics of the samples from i0 to i1: exact where the samples are still
        kept, else from the finest level that reaches back to i0 (its bins at the two ends
        may reach a little beyond the span)."""
        with self.lock:
            i0, i1 = max(i0, self.start), min(i1, self.end)
            if i1 <= i0:
                return statistics(np.zeros(SUMS), 0, np.empty((0, 4)), np.empty((0, 4)),
                                  self.rate)
            if i0 >= self.raw_start and i1 - i0 <= 1 << 18:
                values = self.raw[np.arange(i0, i1) % len(self.raw)]
                exact = True
            else:
                exact = False
                for level in self.levels:
                    if level.start * level.size <= i0 and (i1 - i0) // level.size <= 1 << 16:
                        break
                j0, j1 = i0 // level.size, -(-i1 // level.size)
                j0, j1 = max(j0, level.start), min(j1, level.end)
                low, high, sums, count = level.take(j0, j1)
        if exact:
            sums, count = _sums(values[None])
            with np.errstate(invalid="ignore"):
                return statistics(sums[0], int(count[0]), np.fmin.reduce(values)[None],
                                  np.fmax.reduce(values)[None], self.rate)
        return statistics(sums, int(count.sum()), low, high, self.rate)
