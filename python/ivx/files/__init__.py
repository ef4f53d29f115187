# Measurement files in every format the package writes, chosen by the file name's ending:
# .h5 (HDF5), .sr (sigrok session), .csv, .npz (all with metadata) and .npy (values only).
# `open_writer` gives the streaming writer a recording appends blocks to; `save` writes
# captures through the same writers; `load` and `load_all` read any of them back.
"""Measurement files: ``open_writer`` (a recording), ``save`` and ``load``/``load_all``.

Formats by file name: ``.h5`` (HDF5, needs h5py), ``.sr`` (sigrok session file), ``.csv``,
``.npz`` (metadata beside the arrays) and ``.npy`` (one structured array, no metadata). A
round trip through .h5, .npz or .csv keeps values, sample indices and metadata; .sr keeps the
values and metadata but sigrok's own view of the rate is whole hertz; .npy keeps values and
times only."""
from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Sequence, Type, Union

import numpy as np

from . import csvfile, h5file, npyfile, npzfile, srfile
from .metadata import COMPLETE, UNFINISHED, Metadata, iso, parse_iso
from .writer import FLUSH_INTERVAL, Writer, end_reason

if TYPE_CHECKING:
    from ..capture import Capture

WRITERS: Dict[str, Type[Writer]] = {
    ".h5": h5file.H5Writer, ".hdf5": h5file.H5Writer, ".sr": srfile.SrWriter,
    ".csv": csvfile.CsvWriter, ".npz": npzfile.NpzWriter, ".npy": npyfile.NpyWriter,
}
READERS: Dict[str, Callable[[str], List[Dict[str, Any]]]] = {
    ".h5": h5file.read, ".hdf5": h5file.read, ".sr": srfile.read, ".csv": csvfile.read,
    ".npz": npzfile.read, ".npy": npyfile.read,
}
FORMATS = tuple(WRITERS)


def format_of(path: Union[str, os.PathLike]) -> str:
    """The format a file name asks for (".h5", ".sr", ".csv", ".npz" or ".npy")."""
    ext = os.path.splitext(os.fspath(path))[1].lower()
    if ext not in WRITERS:
        raise ValueError("%s: the file name must end in %s" % (os.fspath(path),
                                                               ", ".join(FORMATS)))
    return ext


def open_writer(path: Union[str, os.PathLike], metadata: Sequence[Metadata]) -> Writer:
    """A streaming writer of the format `path` names, for the instruments whose records
    `metadata` holds (``ivx.files.metadata.of_instrument``, one per instrument in order):
    ``append(blocks)`` for every step of a run, ``close(reason)`` at its end."""
    path = os.fspath(path)
    return WRITERS[format_of(path)](path, metadata)


def save(path: Union[str, os.PathLike], captures: Union[Capture, Sequence[Capture]]) -> None:
    """Writes one capture, or several of one run, to `path` in the format its name says."""
    from ..capture import Capture
    if isinstance(captures, Capture):
        captures = [captures]
    captures = list(captures)
    if not captures:
        raise ValueError("nothing to save")
    with open_writer(path, [c._file_metadata() for c in captures]) as writer:
        for k, cap in enumerate(captures):
            index = cap.index
            breaks = np.flatnonzero(np.diff(index) != 1) + 1
            for a, b in zip([0, *breaks.tolist()], [*breaks.tolist(), len(index)]):
                writer.append_one(k, int(index[a]) if len(index) else 0, cap.data[a:b],
                                  None if cap.minimum is None else cap.minimum[a:b],
                                  None if cap.maximum is None else cap.maximum[a:b])
        reason = captures[0].metadata.get("end")
        writer.close(reason if reason and reason != UNFINISHED else COMPLETE)


def load_all(path: Union[str, os.PathLike]) -> List[Capture]:
    """Every instrument's capture in a file that the package wrote, in the file's order."""
    from ..capture import Capture
    path = os.fspath(path)
    out = []
    for entry in READERS[format_of(path)](path):
        meta = dict(entry["metadata"])
        rate = float(meta.get("rate") or 0.0)
        index = entry.get("index")
        if index is None:
            index = np.rint(entry["time"] * rate).astype(np.int64)
        out.append(Capture(str(meta.get("serial", "")), str(meta.get("model", "")), rate,
                           entry["data"], start_time=parse_iso(meta.get("start_time")),
                           metadata=meta, minimum=entry.get("minimum"),
                           maximum=entry.get("maximum"), index=np.asarray(index)))
    return out


def load(path: Union[str, os.PathLike]) -> Capture:
    """The capture in a file of one instrument (``load_all`` reads a file of several)."""
    captures = load_all(path)
    if len(captures) != 1:
        raise ValueError("%s holds %d instruments: use ivx.load_all()"
                         % (os.fspath(path), len(captures)))
    return captures[0]


__all__ = ["open_writer", "save", "load", "load_all", "format_of", "FORMATS", "Writer",
           "end_reason", "COMPLETE", "FLUSH_INTERVAL", "iso"]
