# CSV measurement files: the metadata as "# key: value" lines before the column header (and
# once more after the last line, with the counts and the end of the recording), then one line
# per sample instant. Times come from the integer sample index divided by the rate, written
# with every digit a float64 holds, so neighbouring samples keep distinct times at any length.
from __future__ import annotations

import json
import sys
from typing import IO, Dict, List, Optional

import numpy as np

from .metadata import Metadata, columns
from .writer import Writer

MAGIC = "# ivx measurement file"
# Values written as plain text; every other value is JSON.
TEXT_KEYS = {"model", "serial", "firmware", "hardware", "library_version", "package_version",
             "start_time", "clock", "end"}
# The keys written again after the data, when their values are final.
FINAL_KEYS = ("samples", "dropped", "drops", "output_underruns", "end")
VALUE = "%.9g"  # float32 to the digit: read back, every value is the one written


def _lines(meta: Metadata, keys) -> List[str]:
    out = []
    for key in keys:
        value = meta.get(key)
        text = value if key in TEXT_KEYS and isinstance(value, str) else json.dumps(value)
        out.append("# %s: %s\n" % (key, text.replace("\n", " ")))
    return out


class CsvWriter(Writer):
    """One line per sample instant: time_s and the four measured columns (with an
    instrument column first in a file of several instruments)."""

    def _begin(self) -> None:
        self._stdout = self.path == "-"
        self.out: IO[str] = sys.stdout if self._stdout else open(self.path, "w", newline="")
        several = len(self.metadata) > 1
        head = [MAGIC + "\n", "# instruments: %d\n" % len(self.metadata)]
        for k, meta in enumerate(self.metadata):
            head.append("# instrument %d\n" % (k + 1))
            head += _lines(meta, [key for key in meta if key not in ("first_index",)])
        names = (["instrument"] if several else []) + ["time_s"] + columns(self.average)
        head.append(",".join(names) + "\n")
        self.out.write("".join(head))
        self.out.flush()
        self._synced = 0 if self._stdout else self.out.tell()
        width = len(names) - (2 if several else 1)
        self._line = ("%d," if several else "") + "%r" + ("," + VALUE) * width + "\n"
        self._several = several

    def _write(self, k, first, data, minimum, maximum) -> None:
        rate = float(self.metadata[k]["rate"])
        n = len(data)
        flat = [data.reshape(n, 4)]
        if minimum is not None and maximum is not None:
            flat += [minimum.reshape(n, 4), maximum.reshape(n, 4)]
        values = np.concatenate(flat, axis=1).tolist()
        times = ((first + np.arange(n, dtype=np.int64)) / rate).tolist()
        line = self._line
        if self._several:
            rows = [line % (k + 1, t, *v) for t, v in zip(times, values)]
        else:
            rows = [line % (t, *v) for t, v in zip(times, values)]
        self.out.write("".join(rows))

    def _sync(self) -> None:
        self.out.flush()
        if not self._stdout:
            self._synced = self.out.tell()

    def _tail(self) -> str:
        tail = []
        for k, meta in enumerate(self.metadata):
            tail.append("# instrument %d\n" % (k + 1))
            tail += _lines(meta, ("first_index",) + FINAL_KEYS)
        return "".join(tail)

    def _finish(self) -> None:
        try:
            self.out.write(self._tail())
        finally:
            if self._stdout:
                self.out.flush()
            else:
                self.out.close()

    def _abandon(self) -> None:
        # A full disk: the lines of the last flush, then the end, in the room the lines
        # written since took.
        if self._stdout:
            return
        try:
            self.out.close()
        except OSError:
            pass
        with open(self.path, "r+", newline="") as f:
            f.seek(self._synced)
            f.truncate()
            f.write(self._tail())

def read(path: str) -> List[Dict]:
    """Each instrument's metadata and arrays (index, data, minimum, maximum) of a CSV file
    that CsvWriter wrote; a last line cut short (a killed recording) is left out."""
    metas: List[Metadata] = []
    current: Optional[Metadata] = None
    header: Optional[List[str]] = None
    rows: List[str] = []
    with open(path, newline="") as f:
        first = f.readline()
        if not first.startswith(MAGIC):
            raise ValueError("%s is not a measurement file of ivx (no %r line)" % (path, MAGIC))
        for line in f:
            if line.startswith("#"):
                body = line[1:].strip()
                if body.startswith("instrument ") and body[11:].isdigit():
                    k = int(body[11:]) - 1
                    while len(metas) <= k:
                        metas.append({})
                    current = metas[k]
                    continue
                key, sep, value = body.partition(": ")
                if sep and current is not None:
                    current[key] = value if key in TEXT_KEYS else _json(value)
            elif header is None:
                header = line.strip().split(",")
            elif line.endswith("\n"):
                rows.append(line)
    if header is None or not metas:
        raise ValueError("%s has no column header" % path)
    table = np.loadtxt(rows, delimiter=",", dtype=np.float64, ndmin=2) if rows else \
        np.empty((0, len(header)))
    several = header[0] == "instrument"
    out = []
    for k, meta in enumerate(metas):
        part = table[table[:, 0] == k + 1][:, 1:] if several else table
        rate = float(meta["rate"])
        index = np.rint(part[:, 0] * rate).astype(np.int64)
        values = part[:, 1:].astype(np.float32)
        entry = {"metadata": meta, "index": index,
                 "data": values[:, 0:4].reshape(-1, 2, 2).copy()}
        if values.shape[1] >= 12:
            entry["minimum"] = values[:, 4:8].reshape(-1, 2, 2).copy()
            entry["maximum"] = values[:, 8:12].reshape(-1, 2, 2).copy()
        out.append(entry)
    return out


def _json(text: str):
    try:
        return json.loads(text)
    except ValueError:
        return text


def read_metadata(path: str) -> List[Dict]:
    """The metadata lines alone (the file is read through, line by line)."""
    metas: List[Metadata] = []
    current: Optional[Metadata] = None
    with open(path, newline="") as f:
        if not f.readline().startswith(MAGIC):
            raise ValueError("%s is not a measurement file of ivx (no %r line)" % (path, MAGIC))
        for line in f:
            if not line.startswith("#"):
                continue
            body = line[1:].strip()
            if body.startswith("instrument ") and body[11:].isdigit():
                k = int(body[11:]) - 1
                while len(metas) <= k:
                    metas.append({})
                current = metas[k]
                continue
            key, sep, value = body.partition(": ")
            if sep and current is not None:
                current[key] = value if key in TEXT_KEYS else _json(value)
    return metas
