"""Sample rows of several instruments streaming in step: each instrument's blocks arrive with
their own first index and length, and a row is written once every instrument has its
sample of that index (rows one of them dropped are left out for all)."""

from typing import List, Optional, Sequence, Tuple

import numpy as np

from .writers import block_values


class Aligner:
    """Collects the blocks of k instruments and gives the rows all of them have, as
    (first index, (n, 4 k) float32 values: A voltage, A current, B voltage, B current of the
    first instrument, then of the next)."""

    def __init__(self, k: int) -> None:
        self.pending: List[Tuple[int, np.ndarray]] = [(0, np.empty((0, 4), np.float32))] * k

    def add(self, blocks: Sequence) -> Optional[Tuple[int, np.ndarray]]:
        for k, block in enumerate(blocks):
            start, held = self.pending[k]
            values = block_values(block.voltage, block.current)
            if held.shape[0] and start + held.shape[0] == block.index:
                self.pending[k] = (start, np.concatenate([held, values]))
            else:  # the first block, or one after samples this instrument dropped
                self.pending[k] = (block.index, values)
        lo = max(start for start, _ in self.pending)
        hi = min(start + held.shape[0] for start, held in self.pending)
        if hi <= lo:
            return None
        rows = np.hstack([held[lo - start:hi - start] for start, held in self.pending])
        self.pending = [(hi, held[hi - start:]) for start, held in self.pending]
        return lo, rows


def columns(serials: Sequence[str], names: Sequence[str]) -> List[str]:
    """The value columns of several instruments: each name prefixed with SERIAL and a colon."""
    return ["%s:%s" % (serial, name) for serial in serials for name in names]
