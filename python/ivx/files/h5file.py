# HDF5 measurement files (through h5py): one group per instrument, named by its serial
# number, holding the sample index (int64) and each measured column (float32, chunked,
# shuffled and deflated) with its unit, and the metadata as attributes. The file is written
# in single-writer/multiple-reader mode and flushed every few seconds, so after a kill it
# opens (with swmr=True) holding everything flushed; the final counts and the end of the
# recording are written when the file is closed.
from __future__ import annotations

import json
import re
from typing import Any, Dict, List

import numpy as np

from .metadata import QUANTITIES, Metadata, columns, plain
from .writer import Writer

CHUNK = 1 << 16  # samples per chunk: 256 KiB of float32
MAGIC = "ivx measurement file"


def _h5py() -> Any:
    try:
        import h5py
    except ImportError:
        raise ValueError("writing or reading .h5 files needs h5py (Debian: python3-h5py)") \
            from None
    return h5py


def group_name(meta: Metadata, k: int) -> str:
    serial = str(meta.get("serial") or "")
    return serial if re.fullmatch(r"[A-Za-z0-9_.-]+", serial) and serial != "." \
        else "instrument_%d" % (k + 1)


def _attributes(meta: Metadata) -> Dict[str, Any]:
    """The metadata as HDF5 attributes: scalars as they are, each channel's setting and the
    whole record as JSON texts (None as an empty text)."""
    out: Dict[str, Any] = {}
    for key, value in plain(meta).items():
        if key in ("channels", "drops", "units", "output_underruns"):
            continue
        out[key] = "" if value is None else value
    for name, setting in meta.get("channels", {}).items():
        out["%s_mode" % name.lower()] = setting.get("mode", "")
        out["%s_source" % name.lower()] = json.dumps(plain(setting.get("source", {})))
    out["metadata"] = json.dumps(plain(meta))
    return out


class H5Writer(Writer):
    ROLLS_BACK = False  # what reached the datasets stays; their lengths say how much
    def _begin(self) -> None:
        h5py = _h5py()
        self.names = columns(self.average)
        self.file = h5py.File(self.path, "w", libver="latest")
        self.file.attrs["format"] = MAGIC
        self.file.attrs["instruments"] = len(self.metadata)
        self.groups = []
        for k, meta in enumerate(self.metadata):
            g = self.file.create_group(group_name(meta, k))
            g.attrs["order"] = k + 1
            for key, value in _attributes(meta).items():
                g.attrs[key] = value
            self._dataset(g, "index", "<i8", "sample index at the rate; time_s = index / rate")
            for name in self.names:
                self._dataset(g, name, "<f4", name.split("_")[2])
            g.create_dataset("drops", shape=(0, 2), maxshape=(None, 2), dtype="<i8",
                             chunks=(1024, 2))
            g["drops"].attrs["columns"] = "index of the first sample lost, samples lost"
            self.groups.append(g)
        self.file.swmr_mode = True

    @staticmethod
    def _dataset(g, name: str, dtype: str, unit: str) -> None:
        d = g.create_dataset(name, shape=(0,), maxshape=(None,), dtype=dtype, chunks=(CHUNK,),
                             compression="gzip", compression_opts=1, shuffle=True)
        d.attrs["unit"] = unit

    def _write(self, k, first, data, minimum, maximum) -> None:
        g = self.groups[k]
        n = len(data)
        start = g["index"].shape[0]
        index = g["index"]
        index.resize((start + n,))
        index[start:] = first + np.arange(n, dtype=np.int64)
        parts = [data] + ([minimum, maximum] if self.average > 1 else [])
        for p, part in enumerate(parts):
            for q, (_, ch, quantity, _) in enumerate(QUANTITIES):
                d = g[self.names[4 * p + q]]
                d.resize((start + n,))
                d[start:] = part[:, ch, quantity]

    def _sync(self) -> None:
        for g, meta in zip(self.groups, self.metadata):
            drops = g["drops"]
            if drops.shape[0] != len(meta["drops"]):
                drops.resize((len(meta["drops"]), 2))
                drops[:] = np.asarray(meta["drops"], dtype=np.int64).reshape(-1, 2)
        self.file.flush()

    def _finish(self) -> None:
        try:
            self._sync()
        finally:
            self.file.close()
        self._finish_attributes()

    def _abandon(self) -> None:
        # HDF5 cannot close a file whose write failed (the library may crash): it stays open
        # until the process ends and holds what its last flush wrote.
        pass

    def _finish_attributes(self) -> None:
        # Attributes change only outside single-writer mode: the final ones go in afterwards.
        with _h5py().File(self.path, "r+") as f:
            for k, meta in enumerate(self.metadata):
                g = f[group_name(meta, k)]
                for key, value in _attributes(meta).items():
                    g.attrs[key] = value


def read(path: str) -> List[Dict]:
    h5py = _h5py()
    try:
        f = h5py.File(path, "r")
    except OSError:
        f = h5py.File(path, "r", swmr=True)  # a recording that was killed
    with f:
        groups = sorted((g for g in f.values() if "metadata" in g.attrs),
                        key=lambda g: int(g.attrs.get("order", 0)))
        if not groups:
            raise ValueError("%s holds no ivx measurement group" % path)
        out = []
        for g in groups:
            meta = json.loads(g.attrs["metadata"])
            average = int(meta.get("average", 1) or 1)
            names = columns(average)
            n = min([g["index"].shape[0]] + [g[name].shape[0] for name in names])
            flat = np.stack([g[name][:n] for name in names], axis=1) if n else \
                np.empty((0, len(names)), np.float32)
            entry = {"metadata": meta, "index": g["index"][:n],
                     "data": flat[:, 0:4].reshape(n, 2, 2).copy()}
            if average > 1:
                entry["minimum"] = flat[:, 4:8].reshape(n, 2, 2).copy()
                entry["maximum"] = flat[:, 8:12].reshape(n, 2, 2).copy()
            meta["drops"] = g["drops"][:].tolist()
            out.append(entry)
        return out


def read_metadata(path: str) -> List[Dict]:
    h5py = _h5py()
    try:
        f = h5py.File(path, "r")
    except OSError:
        f = h5py.File(path, "r", swmr=True)
    with f:
        groups = sorted((g for g in f.values() if "metadata" in g.attrs),
                        key=lambda g: int(g.attrs.get("order", 0)))
        return [json.loads(g.attrs["metadata"]) for g in groups]
