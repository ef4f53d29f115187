# The ctypes bindings of libivx's C API (ivx.h): where the library and the virtual bus's
# libusb-1.0 are found, loading them in the right order, and the prototype of every function.
# Nothing here keeps state beyond the loaded libraries; the process's context is _context.py's.
from __future__ import annotations

import _thread
import ctypes
import os
import sys
import threading
from typing import List, Optional

from .errors import Error

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
# A source checkout: python/ivx inside the repository, whose default build tree is build/.
_SOURCE_BUILD = os.path.join(os.path.dirname(os.path.dirname(_PACKAGE_DIR)), "build")

VIRTUAL_BUS_NAME = "libusb-1.0.so.0"

c_float_p = ctypes.POINTER(ctypes.c_float)
c_device_p = ctypes.c_void_p
LOG_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)
HOTPLUG_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p)



class OutputEventStruct(ctypes.Structure):
    """ivx.h's ivx_output_event."""

    _fields_ = [("kind", ctypes.c_int), ("channel", ctypes.c_int), ("value", ctypes.c_uint64),
                ("index", ctypes.c_uint64)]


class SweepSetup(ctypes.Structure):
    """ivx.h's ivx_sweep_setup."""

    _fields_ = [("channel", ctypes.c_int), ("mode", ctypes.c_int),
                ("values", ctypes.POINTER(ctypes.c_double)), ("points", ctypes.c_size_t),
                ("settle", ctypes.c_double), ("aperture", ctypes.c_double),
                ("rate", ctypes.c_double), ("limit", ctypes.c_double),
                ("timeout_ms", ctypes.c_uint)]


_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_lib_path: Optional[str] = None
_virtual_bus: Optional[ctypes.CDLL] = None


def _installed(name: str) -> Optional[str]:
    """A path that `cmake --install` recorded in ivx/_installed.py, relative to the package."""
    try:
        from . import _installed as installed  # type: ignore[attr-defined]
    except ImportError:
        return None
    rel = getattr(installed, name, None)
    return os.path.normpath(os.path.join(_PACKAGE_DIR, rel)) if rel else None


def library_candidates() -> List[str]:
    """Where libivx is looked for, in order: $IVX_LIBRARY, the installed copy beside the
    package, the source checkout's build tree, then the system's library search path."""
    out = []
    env = os.environ.get("IVX_LIBRARY")
    if env:
        return [env]
    installed = _installed("library")
    if installed:
        out.append(installed)
    out.append(os.path.join(_SOURCE_BUILD, "library", "libivx.so.0"))
    out.append("libivx.so.0")
    return out


def find_library() -> str:
    """The path of libivx that this process loads (or has loaded)."""
    if _lib_path:
        return _lib_path
    for path in library_candidates():
        if os.sep not in path or os.path.exists(path):
            return path
    raise Error("libivx not found: set IVX_LIBRARY to the path of libivx.so.0")


def virtual_bus_candidates(library: str) -> List[str]:
    """Where the virtual bus's libusb-1.0 is looked for: $IVX_VIRTUAL_BUS, the installed copy,
    beside the library (installed: <libdir>/libivx/virtual; build tree: <build>/simlib)."""
    env = os.environ.get("IVX_VIRTUAL_BUS")
    if env:
        return [env]
    out = []
    installed = _installed("virtual_bus")
    if installed:
        out.append(installed)
    libdir = os.path.dirname(os.path.realpath(library)) if os.sep in library else ""
    if libdir:
        out.append(os.path.join(libdir, "libivx", "virtual", VIRTUAL_BUS_NAME))
        out.append(os.path.join(os.path.dirname(libdir), "simlib", VIRTUAL_BUS_NAME))
    out.append(os.path.join(_SOURCE_BUILD, "simlib", VIRTUAL_BUS_NAME))
    return out


def loaded() -> Optional[ctypes.CDLL]:
    """libivx if this process has loaded it, else None."""
    return _lib


def load_virtual_bus() -> ctypes.CDLL:
    """Loads the virtual bus's libusb-1.0 with its symbols global, so that libivx, loaded
    after it, binds to it instead of the system's libusb-1.0. Only before libivx is loaded."""
    global _virtual_bus
    with _lock:
        if _virtual_bus is not None:
            return _virtual_bus
        if _lib is not None:
            raise RuntimeError("libivx is already loaded")
        library = find_library()
        for path in virtual_bus_candidates(library):
            if os.path.exists(path):
                bus = ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
                break
        else:
            raise Error("the virtual instrument bus (%s) was not found beside %s; set "
                        "IVX_VIRTUAL_BUS to its path" % (VIRTUAL_BUS_NAME, library))
        _declare_virtual_bus(bus)
        _virtual_bus = bus
        return bus


def virtual_bus() -> Optional[ctypes.CDLL]:
    """The virtual bus's control API if this process runs on it (loaded by the package, or
    put first in the library search path by the user), else None."""
    global _virtual_bus
    if _virtual_bus is None and _lib is not None:
        try:
            bus = ctypes.CDLL(VIRTUAL_BUS_NAME)  # the libusb-1.0 libivx is bound to
            bus.ivxsim_add
        except (OSError, AttributeError):
            return None
        _declare_virtual_bus(bus)
        _virtual_bus = bus
    return _virtual_bus


def _declare_virtual_bus(bus: ctypes.CDLL) -> None:
    bus.ivxsim_add.argtypes = [ctypes.c_char_p]
    bus.ivxsim_add.restype = ctypes.c_int
    bus.ivxsim_remove.argtypes = [ctypes.c_int]
    bus.ivxsim_remove.restype = ctypes.c_int
    bus.ivxsim_set.argtypes = [ctypes.c_int, ctypes.c_char_p]
    bus.ivxsim_set.restype = ctypes.c_int
    bus.ivxsim_fault.argtypes = [ctypes.c_int, ctypes.c_char_p]
    bus.ivxsim_fault.restype = ctypes.c_int
    bus.ivxsim_set_speedup.argtypes = [ctypes.c_double]
    bus.ivxsim_set_speedup.restype = None
    bus.ivxsim_frame.argtypes = []
    bus.ivxsim_frame.restype = ctypes.c_uint
    bus.ivxsim_set_frame.argtypes = [ctypes.c_uint]
    bus.ivxsim_set_frame.restype = None
    bus.ivxsim_stream_start_us.argtypes = [ctypes.c_int]
    bus.ivxsim_stream_start_us.restype = ctypes.c_double
    bus.ivxsim_counter.argtypes = [ctypes.c_int, ctypes.c_char_p]
    bus.ivxsim_counter.restype = ctypes.c_long


def load() -> ctypes.CDLL:
    """libivx with every function's prototype declared; loaded on first use."""
    global _lib, _lib_path
    with _lock:
        if _lib is not None:
            return _lib
        path = find_library()
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            raise Error("libivx could not be loaded from %s: %s" % (path, e)) from None
        _declare(lib)
        _lib, _lib_path = lib, path
        return lib


def _proto(lib: ctypes.CDLL, name: str, restype, *argtypes) -> None:
    try:
        fn = getattr(lib, name)
    except AttributeError:
        raise Error("%s has no function %s: the library is older than this package"
                    % (lib._name, name)) from None
    fn.restype = restype
    fn.argtypes = list(argtypes)


def _declare(lib: ctypes.CDLL) -> None:
    i, u, d, p = ctypes.c_int, ctypes.c_uint, ctypes.c_double, ctypes.c_char_p
    dev, ctx, size = c_device_p, ctypes.c_void_p, ctypes.c_size_t
    _proto(lib, "ivx_version", p)
    _proto(lib, "ivx_strerror", p, i)
    _proto(lib, "ivx_init", i, ctypes.POINTER(ctypes.c_void_p))
    _proto(lib, "ivx_exit", None, ctx)
    _proto(lib, "ivx_device_count", i, ctx)
    _proto(lib, "ivx_device_at", dev, ctx, i)
    _proto(lib, "ivx_find", dev, ctx, p)
    _proto(lib, "ivx_unopened_count", i, ctx)
    _proto(lib, "ivx_unopened_at", i, ctx, i, ctypes.POINTER(ctypes.c_uint16),
           ctypes.POINTER(ctypes.c_uint16), ctypes.POINTER(ctypes.c_uint8),
           ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_int))
    _proto(lib, "ivx_set_hotplug_callback", i, ctx, HOTPLUG_CALLBACK, ctypes.c_void_p)
    for name in ("ivx_serial", "ivx_model", "ivx_firmware", "ivx_hardware"):
        _proto(lib, name, p, dev)
    _proto(lib, "ivx_open", i, dev)
    _proto(lib, "ivx_close", i, dev)
    _proto(lib, "ivx_is_open", i, dev)
    _proto(lib, "ivx_set_mode", i, dev, i, i)
    _proto(lib, "ivx_get_mode", i, dev, i)
    _proto(lib, "ivx_source_constant", i, dev, i, d)
    _proto(lib, "ivx_source_wave", i, dev, i, i, d, d, d, d, d)
    _proto(lib, "ivx_source_buffer", i, dev, i, c_float_p, size, i)
    _proto(lib, "ivx_rate_range", i, dev, ctypes.POINTER(d), ctypes.POINTER(d))
    _proto(lib, "ivx_actual_rate", i, dev, d, ctypes.POINTER(d))
    _proto(lib, "ivx_get_rate", i, dev, ctypes.POINTER(d))
    _proto(lib, "ivx_value_range", i, dev, i, i, ctypes.POINTER(d), ctypes.POINTER(d))
    _proto(lib, "ivx_current_limits", i, dev, ctypes.POINTER(u), i)
    _proto(lib, "ivx_set_current_limit", i, dev, u)
    _proto(lib, "ivx_get_current_limit", i, dev)
    _proto(lib, "ivx_ctrl_transfer", i, dev, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint16,
           ctypes.c_uint16, ctypes.c_void_p, ctypes.c_uint16, u)
    _proto(lib, "ivx_capture_ex", i, ctx, d, size, u, ctypes.POINTER(dev),
           ctypes.POINTER(c_float_p), i, u)
    _proto(lib, "ivx_cancel", i, ctx)
    _proto(lib, "ivx_get_rate", i, dev, ctypes.POINTER(d))
    _proto(lib, "ivx_measure", i, ctx, dev, d, d, ctypes.POINTER(d), ctypes.POINTER(d))
    _proto(lib, "ivx_sweep_levels", ctypes.c_long, d, d, size, d, u, ctypes.POINTER(d), size)
    _proto(lib, "ivx_sweep_timing", i, ctypes.POINTER(SweepSetup), ctypes.POINTER(size),
           ctypes.POINTER(size), ctypes.POINTER(size))
    _proto(lib, "ivx_sweep", ctypes.c_long, ctx, ctypes.POINTER(SweepSetup), ctypes.POINTER(dev),
           i, ctypes.POINTER(c_float_p), ctypes.POINTER(c_float_p), ctypes.c_void_p,
           ctypes.POINTER(size))
    _proto(lib, "ivx_set_stream_buffer", i, ctx, size)
    _proto(lib, "ivx_stream_start", i, ctx, d)
    _proto(lib, "ivx_stream_read", ctypes.c_long, dev, c_float_p, size,
           ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_uint64), u)
    _proto(lib, "ivx_stream_stop", i, ctx)
    _proto(lib, "ivx_output_events", ctypes.c_long, dev, ctypes.POINTER(OutputEventStruct), size)
    _proto(lib, "ivx_output_underruns", ctypes.c_longlong, dev)
    _proto(lib, "ivx_set_log_callback", None, ctx, i, LOG_CALLBACK, ctypes.c_void_p)


def keep_interrupts(fn):
    """Marks `fn` as a callback the library may call on the main thread, inside a call of
    the script's: a Ctrl-C that lands in it would be dropped with the callback's
    "ignored" exception, so it is raised again for the script once the call returns."""
    _callbacks_on_main.add(fn)
    return fn


_callbacks_on_main: set = set()

# Set while a thread runs one of the package's callbacks from inside the library: there a
# finaliser must not call back into the library, and hands its work to `deferred`.
in_callback = threading.local()


class CallbackScope:
    def __enter__(self) -> None:
        in_callback.active = True

    def __exit__(self, *exc) -> None:
        in_callback.active = False


def inside_callback() -> bool:
    return getattr(in_callback, "active", False)
_previous_hook = sys.unraisablehook


def _unraisable(info) -> None:
    if isinstance(info.exc_value, KeyboardInterrupt) and info.object in _callbacks_on_main:
        _thread.interrupt_main()
        return
    _previous_hook(info)


sys.unraisablehook = _unraisable


def text(raw: Optional[bytes]) -> str:
    """A C string of the library as Python text (instruments' texts are ASCII)."""
    return raw.decode("ascii", "replace") if raw else ""
