# Checks of a script's arguments that several modules of the package share: a real number,
# and the instruments of a run of several. It imports no other module of the package, so
# channel, capture, stream and instrument all build on it without importing each other.
from __future__ import annotations

import math
import numbers
import os
from typing import TYPE_CHECKING, Any, List, Sequence

if TYPE_CHECKING:
    from .instrument import Instrument


# The bytes of one sample instant of one instrument: two channels, voltage and current, float32.
SAMPLE_BYTES = 16


class InstrumentBase:
    """What a run of several takes as an instrument: ``ivx.Instrument`` derives from it, so a
    run checks its instruments without importing the instrument module."""

    __slots__ = ()


def number(value: Any, name: str) -> float:
    """`value` as a finite float; TypeError for what is not a real number (bools included)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number, not %s" % (name, type(value).__name__))
    value = float(value)
    if not math.isfinite(value):
        raise ValueError("%s must be finite, not %r" % (name, value))
    return value


def memory_bytes() -> int:
    """The machine's physical memory in bytes (or 2**63 where the system does not say)."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, OSError, ValueError):
        return 2 ** 63


def fits_in_memory(nbytes: int, what: str) -> None:
    """ValueError when `nbytes` for `what` (e.g. "a capture of 100 samples") exceed the
    machine's memory, before anything is allocated or a size wraps on its way to the library."""
    have = memory_bytes()
    if nbytes > have:
        raise ValueError("%s is too long for memory: it needs %.3g GiB, this machine has %.3g GiB"
                         % (what, nbytes / 2 ** 30, have / 2 ** 30))


def distinct_instruments(instruments: Sequence[Instrument], verb: str) -> List[Instrument]:
    """The instruments of a run of several, as a list: at least one, each an ``Instrument``,
    none named twice (ValueError, TypeError). `verb` ("capture", "stream") names the run."""
    instruments = list(instruments)
    if not instruments:
        raise ValueError("no instrument to %s from" % verb)
    for inst in instruments:
        if not isinstance(inst, InstrumentBase):
            raise TypeError("%s takes ivx instruments, not %s" % (verb, type(inst).__name__))
    if len({id(i) for i in instruments}) != len(instruments):
        raise ValueError("an instrument is named twice")
    return instruments
