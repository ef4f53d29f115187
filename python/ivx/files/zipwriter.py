# A zip archive that grows in steps and is complete after each: members are stored (not
# compressed) as they are added, and `close_step` writes a tail of final members and the
# central directory; the next step writes over that tail. ZIP64 records take over past
# 4 GiB or 65535 members. The .sr writer keeps its session file readable this way.
from __future__ import annotations

import struct
import time
import zlib
from typing import BinaryIO, List, Tuple

_LOCAL = struct.Struct("<IHHHHHIIIHH")
_CENTRAL = struct.Struct("<IHHHHHHIIIHHHHHII")
_END64 = struct.Struct("<IQHHIIQQQQ")
_LOCATOR64 = struct.Struct("<IIQI")
_END = struct.Struct("<IHHHHIIH")
_MAX32 = 0xFFFFFFFF
_UNIX_FILE = 0o100644 << 16


def _dos_time() -> Tuple[int, int]:
    t = time.localtime()
    return ((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec // 2),
            ((max(t.tm_year, 1980) - 1980) << 9) | (t.tm_mon << 5) | t.tm_mday)


class GrowingZip:
    """Members added to `out` (a file opened "w+b"); after `close_step` the file is a whole
    archive of every member added so far plus the tail's."""

    def __init__(self, out: BinaryIO) -> None:
        self.out = out
        self.entries: List[Tuple[bytes, int, int, int, int, int]] = []  # name, crc, size, offset, t, d
        self._tail_at = 0       # where the tail of the last step begins
        self._tail_entries = 0  # how many of `entries` belong to it
        self._tail: List[Tuple[str, bytes]] = []
        self._whole = 0         # members before the tail of the last step

    def add(self, name: str, data: bytes) -> None:
        if self._tail_entries:
            # The previous step's tail and directory are overwritten by what comes now.
            del self.entries[-self._tail_entries:]
            self._tail_entries = 0
            self.out.seek(self._tail_at)
        self._member(name, data)

    def _member(self, name: str, data) -> None:
        raw = name.encode("utf-8")
        crc = zlib.crc32(data) & _MAX32
        tm, dt = _dos_time()
        offset = self.out.tell()
        self.out.write(_LOCAL.pack(0x04034B50, 20, 0, 0, tm, dt, crc, len(data), len(data),
                                   len(raw), 0))
        self.out.write(raw)
        self.out.write(data)
        self.entries.append((raw, crc, len(data), offset, tm, dt))

    def close_step(self, tail: List[Tuple[str, bytes]]) -> None:
        """Writes the `tail` members and the directory: the archive is whole on disk."""
        if self._tail_entries:
            del self.entries[-self._tail_entries:]
            self.out.seek(self._tail_at)
        self._tail_at = self.out.tell()
        self._whole = len(self.entries)
        for name, data in tail:
            self._member(name, data)
        self._tail_entries = len(tail)
        self._tail = list(tail)
        self._directory()
        self.out.truncate()
        self.out.flush()

    def roll_back(self, tail: List[Tuple[str, bytes]]) -> None:
        """After a failed write: the members of the last step again, with a new `tail`, in
        the room that step took."""
        del self.entries[self._whole:]
        self._tail_entries = 0
        self.out.seek(self._tail_at)
        self.out.truncate()
        self.close_step(tail)

    def _directory(self) -> None:
        start = self.out.tell()
        parts = []
        for raw, crc, size, offset, tm, dt in self.entries:
            extra = b""
            field = offset
            if offset >= _MAX32:
                extra = struct.pack("<HHQ", 1, 8, offset)
                field = _MAX32
            need = 45 if extra else 20
            parts.append(_CENTRAL.pack(0x02014B50, (3 << 8) | 45, need, 0, 0, tm, dt, crc,
                                       size, size, len(raw), len(extra), 0, 0, 0, _UNIX_FILE,
                                       field) + raw + extra)
        self.out.write(b"".join(parts))
        end = self.out.tell()
        size, count = end - start, len(self.entries)
        if count >= 0xFFFF or start >= _MAX32 or size >= _MAX32:
            self.out.write(_END64.pack(0x06064B50, 44, 45, 45, 0, 0, count, count, size, start))
            self.out.write(_LOCATOR64.pack(0x07064B50, 0, end, 1))
        self.out.write(_END.pack(0x06054B50, 0, 0, min(count, 0xFFFF), min(count, 0xFFFF),
                                 min(size, _MAX32), min(start, _MAX32), 0))
