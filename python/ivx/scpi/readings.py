# Readings as the SCPI commands keep and return them: a block of readings (fixed readings or
# the points of a sweep) with both channels' voltage, current, source value and status, and
# its reply in the elements (FORMat:ELEMents) and data format (FORMat:DATA) a connection
# asked for, as ASCII numbers or an IEEE 488.2 definite-length binary block.
from __future__ import annotations

import math
import struct
from typing import List, NamedTuple, Sequence

import numpy as np

from .syntax import format_number

# The elements of a reading, in mixed case for their short and long forms.
ELEMENTS = ("VOLTage", "CURRent", "RESistance", "TIME", "STATus", "SOURce")
STATUS_COMPLIANCE = 1.0  # the STATus element: the point did not reach its set value
STATUS_LIMIT = 2.0  # ... or went beyond the protection limit


class Readings(NamedTuple):
    """n readings: `voltage`, `current`, `source` of shape (n, 2) [reading, channel];
    `time` (n,) seconds since the server started; `status` (n, 2) STATus bits."""
    voltage: np.ndarray
    current: np.ndarray
    source: np.ndarray
    time: np.ndarray
    status: np.ndarray

    def __len__(self) -> int:
        return len(self.time)


def empty() -> Readings:
    z = np.zeros((0, 2))
    return Readings(z, z, z, np.zeros(0), z)


def join(parts: Sequence[Readings], keep: int) -> Readings:
    """The readings of `parts` one after the other, at most the first `keep`."""
    fields = [np.concatenate([getattr(p, f) for p in parts])[:keep] for f in Readings._fields]
    return Readings(*fields)


def values(readings: Readings, channel: int, elements: Sequence[str]) -> List[float]:
    """The reply values of `channel`: for each reading, each element in the order given."""
    v = readings.voltage[:, channel]
    i = readings.current[:, channel]
    with np.errstate(divide="ignore", invalid="ignore"):
        r = np.where(i != 0, v / np.where(i != 0, i, 1), math.inf)
    columns = {"VOLTage": v, "CURRent": i, "RESistance": r, "TIME": readings.time,
               "STATus": readings.status[:, channel], "SOURce": readings.source[:, channel]}
    if not len(readings):
        return []
    table = np.stack([columns[e] for e in elements], axis=1)
    return [float(x) for x in table.ravel()]


def encode(numbers: Sequence[float], data: str, big_endian: bool) -> bytes:
    """`numbers` as comma-separated NR3 text ("ASCii") or as a definite-length block of
    float32 ("REAL,32") or float64 ("REAL,64") in the byte order asked for."""
    if data == "ASCii":
        return ",".join(format_number(x) for x in numbers).encode("ascii")
    code = ("f" if data == "REAL,32" else "d") * len(numbers)
    clean = [x if math.isfinite(x) else 9.91e37 for x in numbers]
    body = struct.pack((">" if big_endian else "<") + code, *clean)
    length = str(len(body))
    return b"#" + str(len(length)).encode() + length.encode() + body
