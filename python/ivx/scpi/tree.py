# The command tree: each command is declared once by its SCPI header pattern, e.g.
# "SOURce#:VOLTage[:LEVel][:IMMediate][:AMPLitude]" ("#" a channel suffix 1 or 2, "{3}" a
# fixed suffix, [...] an optional node), with a handler for the command and one for the
# query. The patterns expand into a tree of concrete nodes that headers are matched against,
# keeping SCPI's current path for the relative headers of a compound message.
from __future__ import annotations

import itertools
import re
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

from .errors import ScpiError
from .syntax import Param, matches

Handler = Callable[[Any, int, Sequence[Param]], Any]


class Command(NamedTuple):
    """A command: `write` runs it, `query` answers it (either may be None); `changes`
    says whether the command changes the instrument, which only the controlling
    connection may do; `header` is its pattern, for the reference and messages."""
    header: str
    write: Optional[Handler]
    query: Optional[Handler]
    changes: bool = True


class Element(NamedTuple):
    name: str  # mixed case: the upper-case letters are the short form
    suffixes: Optional[Tuple[int, ...]]  # allowed numeric suffixes; None: no suffix
    channel: bool  # the suffix names the channel (1 = A, 2 = B)


class Node:
    def __init__(self, element: Optional[Element]) -> None:
        self.element = element
        self.children: List[Node] = []
        self.command: Optional[Command] = None

    def child(self, element: Element) -> Node:
        for c in self.children:
            if c.element == element:
                return c
        node = Node(element)
        self.children.append(node)
        return node


_PART = re.compile(r"(\[)?:?([A-Za-z]+)(#|\{\d+\})?(\])?")


def elements(pattern: str) -> List[Tuple[Element, bool]]:
    """The (element, optional) list of a header pattern."""
    out = []
    for m in _PART.finditer(pattern):
        opening, name, suffix, closing = m.groups()
        if suffix == "#":
            suffixes: Tuple[Optional[Tuple[int, ...]], bool] = ((1, 2), True)
        elif suffix:
            suffixes = ((int(suffix[1:-1]),), False)
        else:
            suffixes = (None, False)
        out.append((Element(name, suffixes[0], suffixes[1]), bool(opening and closing)))
    return out


class Tree:
    """The commands of one instrument type, matched by header."""

    def __init__(self) -> None:
        self.root = Node(None)
        self.common: Dict[str, Command] = {}
        self.commands: List[Command] = []

    def add(self, command: Command) -> None:
        self.commands.append(command)
        if command.header.startswith("*"):
            self.common[command.header[1:].rstrip("?").upper()] = command
            return
        parts = elements(command.header)
        optional = [k for k, (_, opt) in enumerate(parts) if opt]
        for present in itertools.product((True, False), repeat=len(optional)):
            skip = {k for k, keep in zip(optional, present) if not keep}
            node = self.root
            for k, (element, _) in enumerate(parts):
                if k not in skip:
                    node = node.child(element)
            if node.command is None:
                node.command = command

    def find(self, start: Node, mnemonics: Sequence[Tuple[str, Optional[int]]],
             channel: int) -> Tuple[Command, Node, int]:
        """The command that `mnemonics` name from node `start`, the node that relative
        headers after it start from, and the channel its suffixes give (`channel` if
        none). ScpiError -113 or -114 when there is none."""
        node = start
        parent = start
        for name, suffix in mnemonics:
            found = None
            for c in node.children:
                assert c.element is not None
                if matches(name, c.element.name) and (
                        c.element.suffixes is None or suffix in c.element.suffixes
                        or (suffix is None and 1 in c.element.suffixes)):
                    found = c
                    break
                if matches(name, c.element.name) and suffix is not None:
                    found = None
                    raise ScpiError(-114, "%s%d" % (name, suffix))
            if found is None:
                raise ScpiError(-113, ":".join(n + ("" if s is None else str(s))
                                               for n, s in mnemonics)[:60])
            assert found.element is not None
            if found.element.channel:
                channel = (suffix or 1) - 1
            parent, node = node, found
        if node.command is None:
            raise ScpiError(-113, "%s is incomplete" % ":".join(n for n, _ in mnemonics)[:60])
        return node.command, parent, channel
