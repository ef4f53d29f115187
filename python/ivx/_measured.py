# The views every kind of measurement shares: data of shape (n, 2, 2), indexed
# [sample, channel, quantity], read as voltage and current of shape (2, n).
from __future__ import annotations

import numpy as np


class Measured:
    """Voltage and current views of ``data``, shape (n, 2, 2): [sample, channel, quantity]."""

    __slots__ = ()
    data: np.ndarray

    @property
    def voltage(self) -> np.ndarray:
        """Volts, float32 of shape (2, n): [channel, sample]; a view of ``data``."""
        return self.data[:, :, 0].T

    @property
    def current(self) -> np.ndarray:
        """Amperes, float32 of shape (2, n): [channel, sample]; a view of ``data``."""
        return self.data[:, :, 1].T
