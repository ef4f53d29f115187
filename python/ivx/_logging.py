# Routes libivx's diagnostic lines to the logging logger "ivx". The library is told the
# logger's effective level, so lines nobody would see are never formatted; with no logging
# configured, Python shows warnings and errors on standard error and nothing else.
from __future__ import annotations

import ctypes
import logging

from . import _lib

logger = logging.getLogger("ivx")

# ivx.h's log levels.
_NONE, _ERROR, _WARNING, _INFO, _DEBUG = 0, 1, 2, 3, 4
_TO_PYTHON = {_ERROR: logging.ERROR, _WARNING: logging.WARNING, _INFO: logging.INFO,
              _DEBUG: logging.DEBUG}

_level_set = None


def _library_level(python_level: int) -> int:
    if python_level <= logging.DEBUG:
        return _DEBUG
    if python_level <= logging.INFO:
        return _INFO
    if python_level <= logging.WARNING:
        return _WARNING
    if python_level <= logging.CRITICAL:
        return _ERROR
    return _NONE


# Any thread that prints in the library (the event thread among them, or the script's own
# inside a call); the library serialises the calls.
@_lib.keep_interrupts
def _forward(level: int, line: bytes, _user) -> None:
    with _lib.CallbackScope():
        try:
            logger.log(_TO_PYTHON.get(level, logging.WARNING), "%s",
                       _lib.text(line).rstrip("\n"))
        except Exception:
            pass  # never let a logging failure unwind into the library


_callback = _lib.LOG_CALLBACK(_forward)


def install(lib: ctypes.CDLL) -> None:
    global _level_set
    _level_set = None
    sync_level(lib)


def sync_level(lib: ctypes.CDLL) -> None:
    """Tells the library the logger's effective level if it changed since the last call;
    called at every entry of the package that reaches the library."""
    global _level_set
    level = _NONE if logger.disabled else _library_level(logger.getEffectiveLevel())
    if level != _level_set:
        lib.ivx_set_log_callback(None, level, _callback, None)
        _level_set = level


def uninstall(lib: ctypes.CDLL) -> None:
    """Interpreter exit: the library prints nothing more through Python."""
    no_callback = _lib.LOG_CALLBACK()  # type: ignore[call-overload]  # NULL
    lib.ivx_set_log_callback(None, _NONE, no_callback, None)
