# The ivx package: the WREN and HERON source-measure instruments from Python 3, over libivx's
# C API through ctypes, with NumPy arrays for every measurement. This file only gathers the
# public names; each concern has its module (instrument, channel, capture, stream, hotplug,
# virtual, errors).
"""Python access to the WREN and HERON source-measure instruments.

    import ivx
    with ivx.open() as inst:                 # or ivx.open(virtual="wren load_a=1000")
        inst.a.mode = ivx.Mode.SVMI
        inst.a.constant(2.5)
        cap = inst.capture(samples=100000, rate=100000)
        print(cap.voltage[0].mean(), cap.current[0].mean())

Instruments: ``scan``, ``open``, ``Instrument``, ``InstrumentInfo``; channels: ``Mode``,
``Channel``; measuring: ``Instrument.capture``, ``capture`` (several instruments in one run),
``Instrument.stream``, ``stream`` (several in step); readings and sweeps:
``Instrument.measure``, ``Instrument.sweep``, ``sweep`` (one channel swept while other
instruments measure), ``Reading``, ``SweepResult``, ``SweepInterrupted``; files:
``Capture.save``, ``save``, ``load``, ``load_all``, ``ivx.files`` (.h5, .sr, .csv, .npz,
.npy); hotplug: ``on_hotplug``, ``remove_hotplug``, ``wait_for``; virtual
instruments: ``ivx.virtual``; errors: ``Error``, ``NotFound``, ``PermissionDenied``,
``Disconnected``, ``Timeout``, ``SamplesDropped``, ``DropWarning``. The library's diagnostics
go to the logging logger "ivx".
"""
from __future__ import annotations

from . import files, virtual
from ._version import __version__
from .capture import Capture, capture, load, load_all, save
from .channel import Channel, Mode
from .events import OutputEvent
from .errors import (Disconnected, DropWarning, Error, NotFound, PermissionDenied,
                     SamplesDropped, Timeout)
from .hotplug import on_hotplug, remove_hotplug, wait_for
from .instrument import Instrument, InstrumentInfo, open, scan
from .stream import Block, Stream, stream
from .sweep import Reading, SweepInterrupted, SweepResult, sweep


def library_version() -> str:
    """The version text of the libivx this package runs on."""
    from . import _lib
    return _lib.text(_lib.load().ivx_version())


__all__ = [
    "__version__", "library_version", "scan", "open", "capture", "Instrument",
    "InstrumentInfo", "Channel", "Mode", "Capture", "stream", "Stream", "Block", "on_hotplug",
    "remove_hotplug", "wait_for", "virtual", "Error", "NotFound", "PermissionDenied",
    "Disconnected", "Timeout", "SamplesDropped", "DropWarning", "files", "load", "load_all",
    "save", "sweep", "Reading", "SweepResult", "SweepInterrupted", "OutputEvent",
]
