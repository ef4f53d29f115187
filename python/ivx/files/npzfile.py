# NumPy .npz measurement files: per instrument the sample index (int64) and each measured
# column (float32, with the minimum and maximum of averaged values), and the metadata as a
# JSON text in the array "metadata". A zip cannot grow column by column, so the columns are
# spooled to .npy files in FILE.parts/ and gathered into the .npz when the recording closes.
from __future__ import annotations

import json
import os
import shutil
import zipfile
from typing import Dict, List

import numpy as np

from .columnfile import ColumnFile
from .metadata import columns, plain
from .writer import Writer, room


def _prefix(k: int, count: int) -> str:
    return "%d/" % (k + 1) if count > 1 else ""


class NpzWriter(Writer):
    def _begin(self) -> None:
        self.parts = self.path + ".parts"
        os.makedirs(self.parts, exist_ok=True)
        self.names = columns(self.average)
        self.files: List[Dict[str, ColumnFile]] = []
        for k in range(len(self.metadata)):
            cols = {"index": ColumnFile(self._part(k, "index"), "<i8")}
            for name in self.names:
                cols[name] = ColumnFile(self._part(k, name), "<f4")
            self.files.append(cols)
        self._sync()

    def _part(self, k: int, name: str) -> str:
        return os.path.join(self.parts, _prefix(k, len(self.metadata)).replace("/", "_") +
                            name + ".npy")

    def _room(self) -> int:
        # The .npz gathered at the end is as large as its columns, and needs that room too.
        total = sum(os.path.getsize(c.path) for cols in self.files for c in cols.values())
        return room(self.path, total, pending=total)

    def _write(self, k, first, data, minimum, maximum) -> None:
        n = len(data)
        cols = self.files[k]
        cols["index"].append(first + np.arange(n, dtype=np.int64))
        parts = [data] + ([minimum, maximum] if self.average > 1 else [])
        for p, part in enumerate(parts):
            flat = part.reshape(n, 4)
            for q in range(4):
                cols[self.names[4 * p + q]].append(flat[:, q])

    def _sync(self) -> None:
        for cols in self.files:
            for column in cols.values():
                column.sync()
        self._sync_metadata_only()

    def _finish(self) -> None:
        for cols in self.files:
            for f in cols.values():
                f.close()
        count = len(self.metadata)
        with zipfile.ZipFile(self.path, "w", zipfile.ZIP_STORED, allowZip64=True) as z:
            for k, cols in enumerate(self.files):
                for name, f in cols.items():
                    with open(f.path, "rb") as src, \
                            z.open(_prefix(k, count) + name + ".npy", "w", force_zip64=True) as dst:
                        shutil.copyfileobj(src, dst, 1 << 20)
            with z.open("metadata.npy", "w") as dst:
                np.lib.format.write_array(dst, np.array(json.dumps(plain(self.metadata))))
        shutil.rmtree(self.parts, ignore_errors=True)

    def _abandon(self) -> None:
        # No room for the .npz: the columns stay in FILE.parts/, each a valid .npy file.
        for cols in self.files:
            for column in cols.values():
                column.abandon()
        try:
            self._sync_metadata_only()
        except OSError:
            pass

    def _sync_metadata_only(self) -> None:
        with open(os.path.join(self.parts, "metadata.json"), "w") as f:
            json.dump(plain(self.metadata), f)


class _Parts:
    """The columns of a recording that never closed, in FILE.npz.parts/, read as a .npz."""

    def __init__(self, parts: str) -> None:
        self.parts = parts
        self.files = [n[:-4].replace("_", "/", 1) if n[0].isdigit() else n[:-4]
                      for n in os.listdir(parts) if n.endswith(".npy")] + ["metadata"]

    def __getitem__(self, name: str):
        if name == "metadata":
            with open(os.path.join(self.parts, "metadata.json")) as f:
                return np.array(f.read())
        return np.load(os.path.join(self.parts, name.replace("/", "_") + ".npy"))

    def __enter__(self) -> _Parts:
        return self

    def __exit__(self, *exc) -> None:
        pass


def read(path: str) -> List[Dict]:
    """The instruments of a .npz file, or of the columns a killed recording left in
    FILE.npz.parts/ (as of their last flush)."""
    if not os.path.exists(path) and os.path.isdir(path + ".parts"):
        return _read(_Parts(path + ".parts"), path)
    with np.load(path, allow_pickle=False) as z:
        return _read(z, path)


def _read(z, path: str) -> List[Dict]:
    if "metadata" not in z.files:
        raise ValueError("%s holds no ivx metadata" % path)
    metas = json.loads(str(z["metadata"]))
    out = []
    for k, meta in enumerate(metas):
        pre = _prefix(k, len(metas))
        average = int(meta.get("average", 1) or 1)
        names = columns(average)
        index = z[pre + "index"]
        cols = [z[pre + name] for name in names]
        n = min([len(index)] + [len(c) for c in cols])  # a kill may cut them unevenly
        flat = np.stack([c[:n] for c in cols], axis=1) if n else \
            np.empty((0, len(names)), np.float32)
        entry = {"metadata": meta, "index": index[:n],
                 "data": flat[:, 0:4].reshape(n, 2, 2).copy()}
        if average > 1:
            entry["minimum"] = flat[:, 4:8].reshape(n, 2, 2).copy()
            entry["maximum"] = flat[:, 8:12].reshape(n, 2, 2).copy()
        out.append(entry)
    return out


def read_metadata(path: str) -> List[Dict]:
    if not os.path.exists(path) and os.path.isdir(path + ".parts"):
        return json.loads(str(_Parts(path + ".parts")["metadata"]))
    with np.load(path, allow_pickle=False) as z:
        return json.loads(str(z["metadata"]))
