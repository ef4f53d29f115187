# NumPy .npy measurement files: one structured array with the columns time_s (float64, from
# the sample index) and the measured columns (float32), as NumPy writes them. The header is
# written with room for any length and its row count set again at every flush, so the file
# is a valid array of everything flushed however long the recording. It holds no metadata
# (the format has no place for it): .npz does.
from __future__ import annotations

from typing import Dict, List

import numpy as np

from .columnfile import ColumnFile
from .metadata import columns
from .writer import Writer


def dtype_for(average: int) -> np.dtype:
    return np.dtype([("time_s", "<f8")] + [(name, "<f4") for name in columns(average)])


class NpyWriter(Writer):
    def _begin(self) -> None:
        if len(self.metadata) > 1:
            raise ValueError("a .npy file holds one instrument: use .h5, .npz, .csv or .sr "
                             "for several")
        self.dtype = dtype_for(self.average)
        self.out = ColumnFile(self.path, self.dtype)

    def _write(self, k, first, data, minimum, maximum) -> None:
        n = len(data)
        table = np.empty(n, dtype=self.dtype)
        table["time_s"] = (first + np.arange(n, dtype=np.int64)) / float(self.metadata[0]["rate"])
        names = columns(self.average)
        parts = [data] + ([minimum, maximum] if self.average > 1 else [])
        for p, part in enumerate(parts):
            flat = part.reshape(n, 4)
            for q in range(4):
                table[names[4 * p + q]] = flat[:, q]
        self.out.append(table)

    def _sync(self) -> None:
        self.out.sync()

    def _finish(self) -> None:
        self.out.close()

    def _abandon(self) -> None:
        self.out.abandon()


def read(path: str) -> List[Dict]:
    """The arrays of a .npy file of these columns, with what metadata they imply."""
    table = np.load(path)
    if table.dtype.names is None or "time_s" not in table.dtype.names:
        raise ValueError("%s holds no time_s column" % path)
    names = columns(4 if "a_voltage_V_min" in table.dtype.names else 1)
    n = len(table)
    flat = np.stack([table[name].astype(np.float32) for name in names], axis=1)
    t = table["time_s"]
    steps = np.diff(t)
    rate = 1.0 / float(np.median(steps)) if n > 1 and np.median(steps) > 0 else 0.0
    entry: Dict = {"metadata": {"rate": rate}, "data": flat[:, 0:4].reshape(n, 2, 2).copy(),
                   "time": t}
    if flat.shape[1] >= 12:
        entry["minimum"] = flat[:, 4:8].reshape(n, 2, 2).copy()
        entry["maximum"] = flat[:, 8:12].reshape(n, 2, 2).copy()
    return [entry]




def read_metadata(path: str) -> List[Dict]:
    return [{}]  # a .npy file has no place for it
