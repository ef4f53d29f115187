# Arrivals and departures: callbacks that the package calls on a thread of its own (never on
# the library's event thread, so they may call any ivx function), and waiting for an
# instrument to arrive, with a time-out.
from __future__ import annotations

import logging
import queue
import threading
import time
from typing import Callable, List, Optional

from . import _context, _lib
from ._checks import number
from .errors import Timeout
from .instrument import InstrumentInfo, _context_for, info_of

Callback = Callable[[InstrumentInfo, bool], None]

_lock = threading.Lock()
_callbacks: List[Callback] = []
_events: "queue.SimpleQueue" = queue.SimpleQueue()
_thread: Optional[threading.Thread] = None
_logger = logging.getLogger("ivx")


def _deliver() -> None:
    while True:
        info, arrived = _events.get()
        with _lock:
            callbacks = list(_callbacks)
        for cb in callbacks:
            try:
                cb(info, arrived)
            except Exception:
                _logger.exception("hotplug callback %r raised", cb)


def _listener(ctx: _context.Context) -> Callable[[int, bool], None]:
    # The library's event thread: queue the event and return.
    def listen(dev: int, arrived: bool) -> None:
        _events.put((info_of(ctx.lib, dev), arrived))
    return listen


def on_hotplug(callback: Callback, *, virtual: Optional[str] = None) -> Callback:
    """Calls ``callback(info, arrived)`` for every instrument that arrives (``arrived``
    True) or leaves (False) from now on; `info` is an ``ivx.InstrumentInfo``. The calls come
    one at a time from a thread of the package. Returns `callback` (so it serves as a
    decorator); ``remove_hotplug(callback)`` ends the calls."""
    global _thread
    if not callable(callback):
        raise TypeError("callback must be callable")
    ctx = _context_for(virtual)
    with _lock:
        if _thread is None:
            ctx.listeners.append(_listener(ctx))
            _thread = threading.Thread(target=_deliver, name="ivx-hotplug", daemon=True)
            _thread.start()
        _callbacks.append(callback)
    return callback


def remove_hotplug(callback: Callback) -> None:
    """Ends the calls of a callback given to ``on_hotplug``; unknown callbacks are ignored."""
    with _lock:
        if callback in _callbacks:
            _callbacks.remove(callback)


def wait_for(serial: Optional[str] = None, timeout: Optional[float] = 10.0, *,
             virtual: Optional[str] = None) -> InstrumentInfo:
    """Waits until an instrument whose serial number starts with `serial` (None: any) is
    connected, and returns its ``ivx.InstrumentInfo`` (at once if one already is). Raises
    ``ivx.Timeout`` after `timeout` seconds (None: waits without limit)."""
    if serial is not None and not isinstance(serial, str):
        raise TypeError("serial must be a text, not %s" % type(serial).__name__)
    if timeout is not None:
        timeout = number(timeout, "timeout")
    ctx = _context_for(virtual)
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        seen = ctx.events()
        for dev in ctx.devices():
            text = _lib.text(ctx.lib.ivx_serial(dev))
            if serial is None or text.startswith(serial):
                return info_of(ctx.lib, dev)
        if deadline is not None and time.monotonic() >= deadline:
            raise Timeout("no instrument%s arrived within %g s" % (
                " with serial %r" % serial if serial else "", timeout or 0.0))
        ctx.wait_for_event(seen, 0.05)  # short slices: Ctrl-C ends the wait at once
