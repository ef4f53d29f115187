"""Changes of an instrument's output while it runs, each with the index of the first sample
that carries it: a source set, a mode set, or an output underrun (the instrument's output ran
dry because the host's data came late; it held its latest value and everything after plays
that many samples late)."""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, List, Optional, Union

from . import _lib
from .channel import Mode

if TYPE_CHECKING:
    from .instrument import Instrument

_KINDS = ("source", "mode", "underrun")
_BATCH = 64


@dataclasses.dataclass(frozen=True)
class OutputEvent:
    """One change of an instrument's output in a run.

    ``kind``: ``"source"``, ``"mode"`` or ``"underrun"``. ``channel``: ``"A"`` or ``"B"``
    (``None`` for an underrun, which holds both). ``value``: for a source the quantity set
    (``"voltage"`` or ``"current"``), for a mode the new ``ivx.Mode``, for an underrun the
    number of samples the output was held. ``index``: the first sample (counted as a stream's
    ``Block.index`` and a capture's rows) that carries the change, so that a step lines up
    with its response to the sample.
    """

    kind: str
    channel: Optional[str]
    value: Union[str, Mode, int]
    index: int


def take(inst: Instrument) -> List[OutputEvent]:
    """The events of the instrument's current (or last) run not taken yet, oldest first."""
    lib = inst._ctx.lib
    buf = (_lib.OutputEventStruct * _BATCH)()
    out: List[OutputEvent] = []
    while True:
        n = lib.ivx_output_events(inst._dev, buf, _BATCH)
        if n < 0:
            inst._check(n, "reading the output events")
        for e in buf[:max(n, 0)]:
            kind = _KINDS[e.kind] if 0 <= e.kind < len(_KINDS) else str(e.kind)
            channel = "AB"[e.channel] if e.channel in (0, 1) else None
            value: Union[str, Mode, int]
            if kind == "source":
                value = "current" if e.value == 1 else "voltage"
            elif kind == "mode":
                value = Mode(int(e.value))
            else:
                value = int(e.value)
            out.append(OutputEvent(kind, channel, value, int(e.index)))
        if n < _BATCH:
            return out


def underruns(events: List[OutputEvent]) -> int:
    """How many of `events` are output underruns."""
    return sum(1 for e in events if e.kind == "underrun")
