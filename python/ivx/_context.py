# The process's one libivx context: created on first use, driven under one lock by whichever
# Python thread calls (the C API wants one client thread at a time), told of arrivals and
# departures by the library's event thread, and closed at interpreter exit with every
# instrument's outputs switched off first.
from __future__ import annotations

import atexit
import ctypes
import queue
import threading
import weakref
from typing import TYPE_CHECKING, Callable, Dict, List, Optional, Set, Tuple

from . import _lib, _logging
from . import errors

if TYPE_CHECKING:
    from .instrument import Instrument

_create_lock = threading.Lock()
_context: Optional[Context] = None


class Context:
    """The library's context and what the package keeps beside it. One per process."""

    def __init__(self) -> None:
        self.lib = _lib.load()
        handle = ctypes.c_void_p()
        _logging.install(self.lib)
        code = self.lib.ivx_init(ctypes.byref(handle))
        if code < 0:
            raise errors.from_code(code, "starting libivx", _lib.text(self.lib.ivx_strerror(code)))
        _logging.install(self.lib)  # the context may have set the library's default sink
        self.handle = handle
        # Held around every call that the C API allows on one client thread at a time.
        self.lock = threading.RLock()
        # Notified on every arrival and departure; guards `departed`.
        self.changed = threading.Condition()
        self.departed: Set[int] = set()
        self.arrivals = 0  # events seen so far, for waiting on changes of the listing
        self.departures = 0
        # Instruments of the package that are open, by device handle, for departures and exit.
        self.open_instruments: "weakref.WeakValueDictionary[int, Instrument]" = \
            weakref.WeakValueDictionary()  # an instrument dropped by the script closes itself
        self.listeners: List[Callable[[int, bool], None]] = []
        # Blocking runs go to one thread of the package, made once (a thread per run would
        # cost milliseconds in the library's first call from it).
        self._runs: "queue.SimpleQueue" = queue.SimpleQueue()
        self._runner: Optional[threading.Thread] = None
        self.running = False  # the runner is inside a library call
        # Work of finalisers that ran inside a library callback, done at the next entry.
        self.deferred: "queue.SimpleQueue[Callable[[], None]]" = queue.SimpleQueue()
        self._hotplug = _lib.HOTPLUG_CALLBACK(_lib.keep_interrupts(self._on_hotplug))
        code = self.lib.ivx_set_hotplug_callback(handle, self._hotplug, None)
        if code < 0:
            self.lib.ivx_exit(handle)
            raise errors.from_code(code, "following hotplug", self.strerror(code))

    def strerror(self, code: int) -> str:
        return _lib.text(self.lib.ivx_strerror(code))

    def check(self, code: int, what: str, serial: Optional[str] = None) -> int:
        """Returns a non-negative result; raises the exception for a negative code."""
        if code < 0:
            raise errors.from_code(code, what, self.strerror(code), serial)
        return code

    def devices(self) -> List[int]:
        """The handles of the instruments available now, in the order found (any thread,
        also while a capture runs)."""
        n = self.lib.ivx_device_count(self.handle)
        if n < 0:
            self.check(n, "listing instruments")
        out = []
        for k in range(n):
            dev = self.lib.ivx_device_at(self.handle, k)
            if dev:
                out.append(dev)
        return out

    def unopened(self) -> List[Dict[str, int]]:
        """Instruments found on the bus that could not be opened, with the reason's code."""
        n = self.lib.ivx_unopened_count(self.handle)
        out = []
        for k in range(max(n, 0)):
            vid, pid = ctypes.c_uint16(), ctypes.c_uint16()
            bus, addr, err = ctypes.c_uint8(), ctypes.c_uint8(), ctypes.c_int()
            if self.lib.ivx_unopened_at(self.handle, k, ctypes.byref(vid), ctypes.byref(pid),
                                        ctypes.byref(bus), ctypes.byref(addr),
                                        ctypes.byref(err)) >= 0:
                out.append({"vendor": vid.value, "product": pid.value, "bus": bus.value,
                            "address": addr.value, "error": err.value})
        return out

    def run_blocking(self, call: Callable[[], int], cancel: Callable[[], None],
                     keep: object = None, finish: float = 0.0) -> int:
        """Runs `call` (a blocking library call) on the package's runner thread, holding
        the context's lock there, while this thread waits in short slices so that Ctrl-C
        interrupts the wait at once; then `cancel()` is called and the call left to end
        (with `finish` seconds, waited for at most that long before the exception goes on,
        so that what the call filled can be read). `keep` (the buffers the call fills) stays
        referenced until the call has returned."""
        if self._runner is None:
            self._runner = threading.Thread(target=self._run_loop, name="ivx-run", daemon=True)
            self._runner.start()
        done = threading.Event()
        outcome: List[object] = []
        self._runs.put((call, keep, outcome, done))
        try:
            while not done.wait(0.05):
                pass
        except BaseException:
            cancel()
            if finish > 0:
                try:
                    done.wait(finish)
                except BaseException:
                    pass
            raise
        if isinstance(outcome[0], BaseException):
            raise outcome[0]
        return outcome[0]  # type: ignore[return-value]

    def _run_loop(self) -> None:
        while True:
            call, keep, outcome, done = self._runs.get()
            with self.lock:
                self.running = True
                try:
                    outcome.append(call())
                except BaseException as e:
                    outcome.append(e)
                finally:
                    self.running = False
            del call, keep
            done.set()

    def later(self, work: Callable[[], None]) -> None:
        """Runs `work` now, or at the next entry of the package when called from inside a
        library callback (a finaliser run by the garbage collector there, for instance)."""
        if _lib.inside_callback():
            self.deferred.put(work)
        else:
            work()

    def run_deferred(self) -> None:
        while not _lib.inside_callback():
            try:
                work = self.deferred.get_nowait()
            except queue.Empty:
                return
            try:
                work()
            except Exception:
                pass

    # `changed` is only ever held briefly and never across a library call: the event thread
    # takes it inside the hotplug callback, perhaps with the library's own locks held.
    def events(self) -> Tuple[int, int]:
        """(arrivals, departures) seen so far."""
        with self.changed:
            return (self.arrivals, self.departures)

    def wait_for_event(self, seen: Tuple[int, int], timeout: float) -> None:
        """Waits at most `timeout` for an arrival or departure after `seen` (from events())."""
        with self.changed:
            if (self.arrivals, self.departures) == seen:
                self.changed.wait(timeout)

    def is_departed(self, dev: int) -> bool:
        with self.changed:
            return dev in self.departed

    # Event thread: only note the event and wake waiters; listeners run elsewhere
    # (see hotplug.py), never on the library's thread.
    def _on_hotplug(self, dev: Optional[int], arrived: int, _user) -> None:
        with _lib.CallbackScope():
            self._note_hotplug(dev, arrived)

    def _note_hotplug(self, dev: Optional[int], arrived: int) -> None:
        if not dev:
            return
        with self.changed:
            if arrived:
                self.arrivals += 1
                self.departed.discard(dev)
            else:
                self.departures += 1
                self.departed.add(dev)
            self.changed.notify_all()
        inst = self.open_instruments.get(dev)
        if inst is not None and not arrived:
            inst._departed()
        for listener in list(self.listeners):
            listener(dev, bool(arrived))

    def close(self) -> None:
        """At interpreter exit: outputs off, callbacks removed, the context freed."""
        self.run_deferred()
        for inst in list(self.open_instruments.values()):
            try:
                inst.close()
            except Exception:
                pass
        no_callback = _lib.HOTPLUG_CALLBACK()  # type: ignore[call-overload]  # NULL
        self.lib.ivx_set_hotplug_callback(self.handle, no_callback, None)
        _logging.uninstall(self.lib)
        # A capture left running by Ctrl-C still uses the context: leave it to process exit.
        if not self.running:
            self.lib.ivx_exit(self.handle)


def get() -> Context:
    """The process's context, created on first use."""
    global _context
    if _context is None:
        with _create_lock:
            if _context is None:
                _context = Context()
                atexit.register(_context.close)
    _logging.sync_level(_context.lib)
    _context.run_deferred()
    return _context


def existing() -> Optional[Context]:
    """The context if one was created, without creating it."""
    return _context
