# The SCPI server of `ivx serve`: each instrument a network instrument on a TCP port of its own
# (raw socket, one message per line). syntax and tree parse and match the commands, session
# runs them for one connection, smu holds the source-measure commands and their state,
# readings formats what they measured, backend reaches the instrument, server the network.
"""The SCPI server behind ``ivx serve`` (see the user guide's page on it)."""
from __future__ import annotations

from .backend import Backend
from .server import Server
from .session import Session
from .smu import Smu

__all__ = ["Backend", "Server", "Session", "Smu"]
