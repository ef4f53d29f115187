# Tables of results (a sweep's levels, readings, anything of named columns of one length) in
# the measurement file formats: .csv with the metadata as "# key: value" lines, .npz with the
# metadata as a JSON text, .h5 with one dataset per column and the metadata as attributes, and
# .npy as one structured array. `load_table` reads them back.
from __future__ import annotations

import json
import os
from typing import Any, Dict, Mapping, Tuple, Union

import numpy as np

from .metadata import plain

TABLE_MAGIC = "# ivx table"
FORMATS = (".csv", ".npz", ".h5", ".hdf5", ".npy")

Columns = Dict[str, np.ndarray]


def _ending(path: str) -> str:
    ext = os.path.splitext(path)[1].lower()
    if ext not in FORMATS:
        raise ValueError("%s: a table's file name must end in %s" % (path, ", ".join(FORMATS)))
    return ext


def save_table(path: Union[str, os.PathLike], columns: Mapping[str, Any],
               metadata: Mapping[str, Any]) -> None:
    """Writes `columns` (name to a one-dimensional array, all of one length) with `metadata`
    (JSON-able values) to `path`, in the format its name ends in."""
    path = os.fspath(path)
    ext = _ending(path)
    cols = {name: np.asarray(values) for name, values in columns.items()}
    lengths = {len(v) for v in cols.values()}
    if len(lengths) > 1 or any(v.ndim != 1 for v in cols.values()):
        raise ValueError("a table's columns are one-dimensional and of one length")
    meta = plain(dict(metadata))
    if ext == ".csv":

        with open(path, "w", newline="") as f:
            f.write(TABLE_MAGIC + "\n")
            for key, value in meta.items():
                f.write("# %s: %s\n" % (key, json.dumps(value)))
            f.write(",".join(cols) + "\n")
            rows = zip(*[v.tolist() for v in cols.values()])
            f.write("".join(",".join(_cell(x) for x in row) + "\n" for row in rows))
    elif ext == ".npz":
        np.savez(path, metadata=np.array(json.dumps(meta)), **cols)
    elif ext == ".npy":
        table = np.empty(len(next(iter(cols.values()))) if cols else 0,
                         dtype=[(name, v.dtype) for name, v in cols.items()])
        for name, v in cols.items():
            table[name] = v
        np.save(path, table)
    else:
        from .h5file import _h5py
        with _h5py().File(path, "w") as f:
            f.attrs["format"] = "ivx table"
            f.attrs["metadata"] = json.dumps(meta)
            for key, value in meta.items():
                if isinstance(value, (str, int, float, bool)):
                    f.attrs[key] = value
            for name, v in cols.items():
                f.create_dataset(name, data=v)


def load_table(path: Union[str, os.PathLike]) -> Tuple[Columns, Dict[str, Any]]:
    """The columns and metadata of a table that ``save_table`` wrote."""
    path = os.fspath(path)
    ext = _ending(path)
    if ext == ".csv":
        meta: Dict[str, Any] = {}
        with open(path, newline="") as f:
            if f.readline().strip() != TABLE_MAGIC:
                raise ValueError("%s is not a table of ivx" % path)
            line = f.readline()
            while line.startswith("# "):
                key, _, value = line[2:].rstrip("\n").partition(": ")
                meta[key] = json.loads(value)
                line = f.readline()
            names = line.strip().split(",")
            rows = [r.rstrip("\n").split(",") for r in f if r.strip()]
        out: Columns = {}
        for k, name in enumerate(names):
            cells = [r[k] for r in rows]
            out[name] = (np.array([c == "True" for c in cells])
                         if cells and all(c in ("True", "False") for c in cells)
                         else np.array(cells, dtype=np.float64))
        return out, meta
    if ext == ".npz":
        with np.load(path, allow_pickle=False) as z:
            return ({k: z[k] for k in z.files if k != "metadata"},
                    json.loads(str(z["metadata"])) if "metadata" in z.files else {})
    if ext == ".npy":
        table = np.load(path)
        return {name: table[name] for name in table.dtype.names or ()}, {}
    from .h5file import _h5py
    with _h5py().File(path, "r") as f:
        return ({name: f[name][:] for name in f}, json.loads(f.attrs.get("metadata", "{}")))


def _cell(x: Any) -> str:
    return repr(x) if isinstance(x, float) else str(x)
