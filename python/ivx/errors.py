# The exceptions of the ivx package and the one place where the C API's negative IVX_ERROR_*
# codes become them: every failure of the library is raised as an ivx.Error (or a subclass)
# whose message names the instrument and what went wrong.
from __future__ import annotations

from typing import Optional

# The C API's codes (ivx.h, enum ivx_error).
SUCCESS = 0
INVALID_PARAM = -1
ACCESS = -2
NO_DEVICE = -3
NOT_FOUND = -4
BUSY = -5
TIMEOUT = -6
OVERFLOW = -7
PIPE = -8
IO = -9
NO_MEM = -10
NOT_SUPPORTED = -11
NOT_OPEN = -12
CANCELLED = -13
STATE = -14
OTHER = -99

CODE_NAMES = {
    INVALID_PARAM: "IVX_ERROR_INVALID_PARAM",
    ACCESS: "IVX_ERROR_ACCESS",
    NO_DEVICE: "IVX_ERROR_NO_DEVICE",
    NOT_FOUND: "IVX_ERROR_NOT_FOUND",
    BUSY: "IVX_ERROR_BUSY",
    TIMEOUT: "IVX_ERROR_TIMEOUT",
    OVERFLOW: "IVX_ERROR_OVERFLOW",
    PIPE: "IVX_ERROR_PIPE",
    IO: "IVX_ERROR_IO",
    NO_MEM: "IVX_ERROR_NO_MEM",
    NOT_SUPPORTED: "IVX_ERROR_NOT_SUPPORTED",
    NOT_OPEN: "IVX_ERROR_NOT_OPEN",
    CANCELLED: "IVX_ERROR_CANCELLED",
    STATE: "IVX_ERROR_STATE",
    OTHER: "IVX_ERROR_OTHER",
}


class Error(Exception):
    """A failure reported by the instruments or the library.

    ``code`` is the library's negative error code (None when the package itself found the
    fault) and ``serial`` the serial number of the instrument concerned, if any.
    """

    def __init__(self, message: str, code: Optional[int] = None,
                 serial: Optional[str] = None) -> None:
        super().__init__(message)
        self.code = code
        self.serial = serial


class NotFound(Error):
    """No instrument matches: none is connected, or no serial number starts as given."""


class PermissionDenied(Error, PermissionError):
    """An instrument is connected but this user may not open it (install the udev rule)."""


class Disconnected(Error):
    """The instrument has left the bus; every later call on it raises this again."""


class Timeout(Error, TimeoutError):
    """The instrument did not deliver within the time allowed."""


class SamplesDropped(Error):
    """A stream opened with ``on_drop="raise"`` lost samples because the reader was late.

    ``dropped`` is the number of samples lost and ``index`` the index of the first sample
    after the gap.
    """

    def __init__(self, message: str, dropped: int, index: int,
                 serial: Optional[str] = None) -> None:
        super().__init__(message, None, serial)
        self.dropped = dropped
        self.index = index


class DropWarning(UserWarning):
    """Warned once per stream when the reader fell behind and samples were dropped."""


_CLASSES = {
    NOT_FOUND: NotFound,
    ACCESS: PermissionDenied,
    NO_DEVICE: Disconnected,
    TIMEOUT: Timeout,
}


def from_code(code: int, what: str, text: str, serial: Optional[str] = None) -> Exception:
    """The exception for the library's negative ``code`` met while doing ``what``.

    ``text`` is the library's own description of the code. A bad argument that reached the
    library is a ValueError, like the ones the package raises before calling it.
    """
    message = "%s: %s (%s)" % (what, text, CODE_NAMES.get(code, "code %d" % code))
    if code == INVALID_PARAM:
        return ValueError(message)
    if code == NO_MEM:
        return MemoryError(message)
    return _CLASSES.get(code, Error)(message, code, serial)
