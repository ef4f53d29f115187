# The SCPI error codes the server reports and the error queue each connection reads with
# SYSTem:ERRor?. A command that fails raises ScpiError; the session turns it into one queue
# entry and carries on with the next command, so a bad command never ends a connection.
from __future__ import annotations

import collections
from typing import Deque, Dict, Tuple

# The standard texts of the negative codes used here, by code.
MESSAGES: Dict[int, str] = {
    0: "No error",
    -100: "Command error",
    -102: "Syntax error",
    -103: "Invalid separator",
    -104: "Data type error",
    -108: "Parameter not allowed",
    -109: "Missing parameter",
    -112: "Program mnemonic too long",
    -113: "Undefined header",
    -114: "Header suffix out of range",
    -120: "Numeric data error",
    -131: "Invalid suffix",
    -141: "Invalid character data",
    -150: "String data error",
    -200: "Execution error",
    -203: "Command protected",
    -221: "Settings conflict",
    -222: "Data out of range",
    -224: "Illegal parameter value",
    -230: "Data corrupt or stale",
    -240: "Hardware error",
    -241: "Hardware missing",
    -350: "Queue overflow",
    -363: "Input buffer overrun",
    -410: "Query INTERRUPTED",
}

# Standard event status register bits set by each class of error.
ESR_OPC = 1
ESR_QUERY = 4
ESR_DEVICE = 8
ESR_EXECUTION = 16
ESR_COMMAND = 32

QUEUE_LENGTH = 10


class ScpiError(Exception):
    """One failed command: a standard negative code and an optional detail text."""

    def __init__(self, code: int, detail: str = "") -> None:
        super().__init__(code, detail)
        self.code = code
        self.detail = detail

    def entry(self) -> Tuple[int, str]:
        text = MESSAGES.get(self.code, "Error")
        if self.detail:
            text += ";" + self.detail
        return self.code, text


def esr_bit(code: int) -> int:
    """The event status bit that an error of `code` sets."""
    if -199 <= code <= -100:
        return ESR_COMMAND
    if -299 <= code <= -200:
        return ESR_EXECUTION
    if -399 <= code <= -300:
        return ESR_DEVICE
    if -499 <= code <= -400:
        return ESR_QUERY
    return 0


class ErrorQueue:
    """At most QUEUE_LENGTH entries, oldest first; when full, the newest entry becomes
    -350 "Queue overflow" and further errors are lost until an entry is read."""

    def __init__(self) -> None:
        self._entries: Deque[Tuple[int, str]] = collections.deque()

    def push(self, code: int, text: str) -> None:
        if len(self._entries) >= QUEUE_LENGTH:
            if self._entries[-1][0] != -350:
                self._entries[-1] = (-350, MESSAGES[-350])
            return
        self._entries.append((code, text))

    def pop(self) -> Tuple[int, str]:
        return self._entries.popleft() if self._entries else (0, MESSAGES[0])

    def clear(self) -> None:
        self._entries.clear()

    def __len__(self) -> int:
        return len(self._entries)


def quoted(text: str) -> str:
    """A SCPI string: in double quotes, with inner double quotes doubled."""
    return '"%s"' % text.replace('"', '""')


def format_entry(entry: Tuple[int, str]) -> str:
    return "%d,%s" % (entry[0], quoted(entry[1]))
