# One growing .npy array on disk: a header with room for any row count, rows appended as they
# come, the row count written again at each sync, so the file is a valid array of every row
# synced. The .npz writer keeps one per column until it gathers them at its close.
from __future__ import annotations

import numpy as np

MAGIC = b"\x93NUMPY\x01\x00"
_MOST_ROWS = 10 ** 20 - 1  # the header keeps room for a row count of 20 digits


def npy_header(dtype: np.dtype, rows: int) -> bytes:
    """A version 1.0 header, padded to the same length for any row count."""
    descr = dtype.descr if dtype.names else dtype.str

    def text(count: int) -> str:
        return "{'descr': %r, 'fortran_order': False, 'shape': (%d,), }" % (descr, count)
    size = -(-(len(MAGIC) + 2 + len(text(_MOST_ROWS)) + 1) // 64) * 64
    body = text(rows).ljust(size - len(MAGIC) - 3) + "\n"
    return MAGIC + len(body).to_bytes(2, "little") + body.encode("latin1")


class ColumnFile:
    """Rows of `dtype` appended to a .npy file at `path`."""

    def __init__(self, path: str, dtype) -> None:
        self.path = path
        self.dtype = np.dtype(dtype)
        self.rows = 0
        self.synced = 0  # rows on disk with the header saying so
        self.out = open(path, "wb")
        self.out.write(npy_header(self.dtype, 0))

    def append(self, values: np.ndarray) -> None:
        self.out.write(np.ascontiguousarray(values, dtype=self.dtype).tobytes())
        self.rows += len(values)

    def sync(self) -> None:
        self.out.flush()
        end = self.out.tell()
        self.out.seek(0)
        self.out.write(npy_header(self.dtype, self.rows))
        self.out.flush()
        self.out.seek(end)
        self.synced = self.rows

    def abandon(self) -> None:
        """After a failed write: the file cut back to the rows of the last sync."""
        try:
            self.out.close()
        except OSError:
            pass  # what did not reach the file is given up
        try:
            with open(self.path, "r+b") as f:
                f.truncate(len(npy_header(self.dtype, 0)) + self.synced * self.dtype.itemsize)
        except OSError:
            pass

    def close(self) -> None:
        try:
            self.sync()
        finally:
            self.out.close()
