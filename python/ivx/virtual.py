# Virtual instruments: the process's virtual bus, declared by a description such as
# "wren load_a=1000; heron" (the syntax of the bus's IVXSIM_DEVICES), so that scripts and
# examples run with no hardware and no environment variables. Also lets a script plug and
# unplug virtual instruments, inject faults and set the pacing, for trying hotplug and tests.
"""Virtual instruments, to run every script with no hardware.

``ivx.open(virtual="wren load_a=1000")`` or ``ivx.scan(virtual="wren; heron")`` declares the
process's virtual bus: one entry per instrument, separated by ";", each a model (``wren`` or
``heron``) and its settings (``serial=``, ``load_a=`` in ohms, ...). The same description in
later calls keeps the same instruments; a different one replaces them while none is open,
else raises ValueError. ``plug``, ``VirtualInstrument.unplug`` and ``VirtualInstrument.fault``
try arrivals, departures and failures; ``set_speedup`` sets the pacing.
"""
from __future__ import annotations

import ctypes
import os
import re
import threading
import time
from typing import List, Optional, Tuple

from . import _context, _lib
from .errors import Error

_lock = threading.Lock()
_declared: Optional[Tuple[str, ...]] = None
_instruments: List["VirtualInstrument"] = []
_LISTING_TIME = 5.0  # seconds a new or removed instrument may take to show in the listing


class VirtualInstrument:
    """One instrument on the virtual bus, as the bus's control API knows it."""

    def __init__(self, bus_id: int, description: str) -> None:
        self.id = bus_id
        self.description = description

    def __repr__(self) -> str:
        return "<ivx.virtual.VirtualInstrument %d %r>" % (self.id, self.description)

    def set(self, settings: str) -> None:
        """Changes keys of the description while present, e.g. ``set("load_a=50@0")``."""
        if _bus().ivxsim_set(self.id, settings.encode("ascii")) != 0:
            raise ValueError("virtual instrument %d: bad settings %r" % (self.id, settings))

    def fault(self, words: str) -> None:
        """Injects faults, e.g. ``fault("depart_after=40")`` (see the bus's README)."""
        if _bus().ivxsim_fault(self.id, words.encode("ascii")) != 0:
            raise ValueError("virtual instrument %d: bad fault words %r" % (self.id, words))

    def unplug(self) -> None:
        """The instrument leaves the bus, as when its cable is pulled."""
        _bus().ivxsim_remove(self.id)
        with _lock:
            if self in _instruments:
                _instruments.remove(self)

    def stream_start_us(self) -> float:
        """Paced time (µs) at which the instrument's latest stream took its first sample."""
        return _bus().ivxsim_stream_start_us(self.id)


def parse(description: str) -> Tuple[str, ...]:
    """The entries of a bus description, each with its blanks normalised."""
    if not isinstance(description, str):
        raise TypeError("virtual= takes a description text such as \"wren load_a=1000\", "
                        "not %s" % type(description).__name__)
    return tuple(" ".join(e.split()) for e in description.split(";") if e.strip())


def _bus():
    bus = _lib.virtual_bus()
    if bus is None:
        raise Error("this process does not run on the virtual bus")
    return bus


def _add(bus, entry: str) -> VirtualInstrument:
    bus_id = bus.ivxsim_add(entry.encode("ascii"))
    if bus_id < 0:
        raise ValueError("virtual instrument %r cannot be parsed (see the line on standard "
                         "error)" % entry)
    return VirtualInstrument(bus_id, entry)


def _events() -> Tuple[int, int]:
    ctx = _context.existing()
    return ctx.events() if ctx is not None else (0, 0)


def _serial(entry: str) -> Optional[str]:
    """The serial number an entry gives, as the instrument reports it (31 characters)."""
    m = re.search(r"(?:^|\s)serial=(\S+)", entry)
    return m.group(1)[:31] if m else None


def _wait_listing(added: List[str], removed: List[str], arrivals: int) -> None:
    """Waits until the context's listing shows the instruments of `added` and none of those
    of `removed` (entries), after the arrivals and departures that the bus announces; an
    entry without serial= is waited for by the count of arrivals since `arrivals`."""
    ctx = _context.existing()
    if ctx is None:
        return
    present = {_serial(e) for e in added} - {None}
    absent = {_serial(e) for e in removed} - {None} - present
    anonymous = sum(_serial(e) is None for e in added)
    deadline = time.monotonic() + _LISTING_TIME
    while True:
        seen = ctx.events()
        listed = {_lib.text(ctx.lib.ivx_serial(d)) for d in ctx.devices()}
        if present <= listed and not absent & listed and seen[0] >= arrivals + anonymous:
            return
        if time.monotonic() > deadline:
            raise Error("the virtual instruments did not show in the listing within %g s"
                        " (listed: %s)" % (_LISTING_TIME, ", ".join(sorted(listed))))
        ctx.wait_for_event(seen, 0.05)


def declare(description: str) -> None:
    """Declares the process's virtual bus (what ``ivx.open(virtual=...)`` and
    ``ivx.scan(virtual=...)`` do). The same description again keeps the same instruments; a
    different one replaces them, but only while none of them is open (else ValueError). The
    first declaration must come before the process first lists the USB bus (``ivx.scan()``
    without `virtual`, for instance), since the virtual bus takes the real one's place."""
    global _declared
    entries = parse(description)
    for e in entries:
        e.encode("ascii")
    with _lock:
        if _declared == entries:
            return
        ctx = _context.existing()
        if _declared is not None and ctx is not None and len(ctx.open_instruments):
            raise ValueError("virtual bus already declared as %r with instruments open; close "
                             "them before declaring %r" % ("; ".join(_declared), description))
        if _lib.loaded() is None:
            bus: Optional[ctypes.CDLL] = _lib.load_virtual_bus()
            assert bus is not None
            # The bus reads IVXSIM_DEVICES on its first use: only the description counts.
            saved = os.environ.pop("IVXSIM_DEVICES", None)
            try:
                bus.ivxsim_frame()
            finally:
                if saved is not None:
                    os.environ["IVXSIM_DEVICES"] = saved
        else:
            bus = _lib.virtual_bus()
            if bus is None:
                raise ValueError("virtual instruments must be declared before this process "
                                 "first uses the USB bus")
        # Instruments that left by themselves (a fault) are no longer on the bus.
        removed = [inst.description for inst in _instruments
                   if bus.ivxsim_remove(inst.id) == 0]
        _instruments.clear()
        _declared = None
        _wait_listing([], removed, 0)
        try:
            for e in entries:
                # One at a time, each listed before the next arrives: the library may leave
                # arrivals that come while it probes another one unhandled for a long time.
                arrivals, _ = _events()
                _instruments.append(_add(bus, e))
                _wait_listing([e], [], arrivals)
        except BaseException:
            for inst in _instruments:
                bus.ivxsim_remove(inst.id)
            _instruments.clear()
            raise
        _declared = entries


def plug(description: str) -> VirtualInstrument:
    """Puts one more instrument on the virtual bus (an arrival, as when it is plugged in);
    the bus must be declared first."""
    entry = " ".join(description.split())
    bus = _bus()
    with _lock:
        inst = _add(bus, entry)
        _instruments.append(inst)
    return inst


def instruments() -> List[VirtualInstrument]:
    """The virtual instruments that the package put on the bus and that are still there."""
    with _lock:
        return list(_instruments)


def set_speedup(factor: float) -> None:
    """Paces the virtual bus at `factor` times real time (0: as fast as it can)."""
    if not factor >= 0:
        raise ValueError("speed-up must be 0 or more, not %r" % (factor,))
    _bus().ivxsim_set_speedup(float(factor))
