# Measurement files in every format the package writes, chosen by the file name's ending:
# .h5 (HDF5), .sr (sigrok session), .csv, .npz (all with metadata) and .npy (values only).
# `open_writer` gives the streaming writer a recording appends blocks to, `read` the arrays and
# metadata of a file; ivx.save and ivx.load (capture.py) make captures of them.
"""Measurement files: ``open_writer`` (a recording) and ``read``; captures save and load
through them (``Capture.save``, ``ivx.save``, ``ivx.load``, ``ivx.load_all``).

Formats by file name: ``.h5`` (HDF5, needs h5py), ``.sr`` (sigrok session file), ``.csv``,
``.npz`` (metadata beside the arrays) and ``.npy`` (one structured array, no metadata). A
round trip through .h5, .npz or .csv keeps values, sample indices and metadata; .sr keeps the
values and metadata but sigrok's own view of the rate is whole hertz; .npy keeps values and
times only."""
from __future__ import annotations

import configparser
import os
import zipfile
from typing import Any, Callable, Dict, List, Sequence, Type, Union

from . import csvfile, h5file, npyfile, npzfile, srfile
from .table import load_table, save_table
from .metadata import COMPLETE, UNFINISHED, Metadata, iso, parse_iso
from .writer import FLUSH_INTERVAL, DiskFull, WriteFailed, Writer, end_reason

WRITERS: Dict[str, Type[Writer]] = {
    ".h5": h5file.H5Writer, ".hdf5": h5file.H5Writer, ".sr": srfile.SrWriter,
    ".csv": csvfile.CsvWriter, ".npz": npzfile.NpzWriter, ".npy": npyfile.NpyWriter,
}
READERS: Dict[str, Callable[[str], List[Dict[str, Any]]]] = {
    ".h5": h5file.read, ".hdf5": h5file.read, ".sr": srfile.read, ".csv": csvfile.read,
    ".npz": npzfile.read, ".npy": npyfile.read,
}
METADATA_READERS: Dict[str, Callable[[str], List[Dict[str, Any]]]] = {
    ".h5": h5file.read_metadata, ".hdf5": h5file.read_metadata, ".sr": srfile.read_metadata,
    ".csv": csvfile.read_metadata, ".npz": npzfile.read_metadata,
    ".npy": npyfile.read_metadata,
}
FORMATS = tuple(WRITERS)


def format_of(path: Union[str, os.PathLike]) -> str:
    """The format a file name asks for (".h5", ".sr", ".csv", ".npz" or ".npy"; "-" is
    standard output, CSV)."""
    if os.fspath(path) == "-":
        return ".csv"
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
    kind = WRITERS[format_of(path)]
    try:
        return kind(path, metadata)
    except (OSError, RuntimeError) as e:
        raise WriteFailed(getattr(e, "errno", None) or 5, "cannot write %s: %s"
                          % (path, getattr(e, "strerror", None) or e)) from e


def read_metadata(path: Union[str, os.PathLike]) -> List[Dict[str, Any]]:
    """The metadata of each instrument of a file, without its values (a .npy file has none)."""
    path = os.fspath(path)
    try:
        return METADATA_READERS[format_of(path)](path)
    except FileNotFoundError:
        raise
    except (ValueError, KeyError, OSError, RuntimeError, zipfile.BadZipFile) as e:
        raise ValueError("%s is not a measurement file this package can read (%s)"
                         % (path, str(e).split("\n")[0] or type(e).__name__)) from None


def read(path: Union[str, os.PathLike]) -> List[Dict[str, Any]]:
    """Per instrument of the file: "metadata" (a dict), "data" (n, 2, 2), "index" (or "time"
    for .npy) and, for averaged values, "minimum" and "maximum"."""
    path = os.fspath(path)
    reader = READERS[format_of(path)]
    try:
        return reader(path)
    except FileNotFoundError:
        raise
    except (ValueError, KeyError, IndexError, TypeError, OSError, RuntimeError,
            zipfile.BadZipFile, configparser.Error, EOFError) as e:
        raise ValueError("%s is not a measurement file this package can read (%s)"
                         % (path, str(e).split("\n")[0] or type(e).__name__)) from None


__all__ = ["open_writer", "read", "read_metadata", "save_table", "load_table", "format_of", "FORMATS", "Writer", "WriteFailed", "DiskFull",
           "end_reason", "COMPLETE",
           "UNFINISHED", "FLUSH_INTERVAL", "iso", "parse_iso"]
