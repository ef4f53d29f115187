# The syntax of one SCPI program message: the split into program message units at ";", each
# unit's header (common "*IDN?" or mnemonics with numeric suffixes and a leading ":" for the
# root) and its parameters (numbers with engineering suffixes and units, MINimum/MAXimum/
# DEFault, character data, strings, channel lists). Pure functions; failures raise ScpiError.
from __future__ import annotations

import math
import re
from typing import List, NamedTuple, Optional, Sequence, Tuple

from .errors import ScpiError

MNEMONIC_LENGTH = 12  # the longest program mnemonic (header element) accepted


class Param(NamedTuple):
    """One parameter as written: `kind` "number" (`value` and its `suffix` text), "char"
    (`text` upper-cased), "string" (`text` unquoted) or "expression" (`text` inside the
    parentheses)."""
    kind: str
    text: str
    value: float = 0.0
    suffix: str = ""


class Unit(NamedTuple):
    """One program message unit: a common command ("*RST") or a header of mnemonics, each
    (upper-cased name, numeric suffix or None); `absolute` when it began with ":"."""
    common: str
    absolute: bool
    mnemonics: Tuple[Tuple[str, Optional[int]], ...]
    query: bool
    params: Tuple[Param, ...]


def _split_outside(text: str, separator: str) -> List[str]:
    """TEXT split at SEPARATOR where it stands outside strings and parentheses."""
    parts, start, quote, depth = [], 0, "", 0
    for k, c in enumerate(text):
        if quote:
            if c == quote:
                quote = ""
        elif c in "'\"":
            quote = c
        elif c == "(":
            depth += 1
        elif c == ")":
            depth = max(depth - 1, 0)
        elif c == separator and depth == 0:
            parts.append(text[start:k])
            start = k + 1
    parts.append(text[start:])
    return parts


def split_units(message: str) -> List[str]:
    """The program message units of one message, split at ";" outside strings and
    parentheses; empty units (an empty line, a trailing ";") are left out."""
    return [u for u in _split_outside(message, ";") if u.strip()]


_HEADER = re.compile(r"\s*(:?)(\*?)([A-Za-z0-9_:]*)(\??)(.*)$", re.S)
_ELEMENT = re.compile(r"^([A-Za-z][A-Za-z_]*?)(\d*)$")


def parse_unit(text: str) -> Unit:
    """One unit's header and parameters, or ScpiError (-102 and kin)."""
    if any(ord(c) < 32 and c not in "\t" or ord(c) > 126 for c in text):
        raise ScpiError(-102, "a character outside printable ASCII")
    m = _HEADER.match(text)
    if m is None:  # the pattern matches every text; kept for the type checker
        raise ScpiError(-102)
    colon, star, body, query, rest = m.groups()
    if not body and not star:
        if text.strip():
            raise ScpiError(-102, "no command header in %r" % text.strip()[:40])
        raise ScpiError(-102, "an empty command")
    if rest and not rest[0].isspace():
        raise ScpiError(-102, "unexpected %r after the header" % rest[:20])
    params = parse_params(rest.strip())
    if star:
        if ":" in body or not re.fullmatch(r"[A-Za-z]{1,%d}" % MNEMONIC_LENGTH, body):
            raise ScpiError(-102, "a common command is * and letters, not %r" % ("*" + body))
        return Unit(body.upper(), bool(colon), (), bool(query), params)
    if body.startswith(":") or body.endswith(":") or "::" in body:
        raise ScpiError(-102, "a misplaced colon in %r" % (colon + body))
    mnemonics = []
    for element in body.split(":"):
        e = _ELEMENT.match(element)
        if e is None:
            raise ScpiError(-102, "%r is not a mnemonic" % element)
        name, digits = e.groups()
        if len(name) > MNEMONIC_LENGTH:
            raise ScpiError(-112, name[:20])
        suffix = int(digits) if digits else None
        if digits and (len(digits) > 3 or suffix == 0):
            raise ScpiError(-114, element)
        mnemonics.append((name.upper(), suffix))
    return Unit("", bool(colon), tuple(mnemonics), bool(query), params)



_NUMBER = re.compile(r"^([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE]\s*[+-]?\d+)?)\s*([A-Za-z/]*)$")
_CHAR = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")
_NON_DECIMAL = {"H": (16, "0-9A-Fa-f"), "Q": (8, "0-7"), "B": (2, "01")}


def parse_params(text: str) -> Tuple[Param, ...]:
    if not text:
        return ()
    params = []
    for raw in _split_outside(text, ","):
        p = raw.strip()
        if not p:
            raise ScpiError(-103 if text.strip() else -102, "an empty parameter")
        params.append(_param(p))
    return tuple(params)


def _param(p: str) -> Param:
    if p[0] in "'\"":
        if len(p) < 2 or p[-1] != p[0]:
            raise ScpiError(-150, "an unterminated string")
        inner = p[1:-1]
        if inner.replace(p[0] * 2, "").count(p[0]):
            raise ScpiError(-150, "a quote inside a string must be doubled")
        return Param("string", inner.replace(p[0] * 2, p[0]))
    if p[0] == "(":
        if not p.endswith(")"):
            raise ScpiError(-102, "an unterminated expression")
        return Param("expression", p[1:-1].strip())
    if p[0] == "#" and len(p) > 2 and p[1].upper() in _NON_DECIMAL:
        base, digits = _NON_DECIMAL[p[1].upper()]
        if not re.fullmatch("[%s]+" % digits, p[2:]) or len(p) > 40:
            raise ScpiError(-120, "bad digits in %r" % p[:40])
        return Param("number", p, float(int(p[2:], base)))
    m = _NUMBER.match(p)
    if m:
        try:
            value = float(m.group(1).replace(" ", ""))
        except ValueError:
            raise ScpiError(-120, p[:40]) from None
        if not math.isfinite(value):
            raise ScpiError(-222, "%s is beyond every range" % p[:40])
        return Param("number", p, value, m.group(2).upper())
    if _CHAR.match(p):
        if len(p) > MNEMONIC_LENGTH:
            raise ScpiError(-141, "%r is too long" % p[:40])
        return Param("char", p.upper())
    if p[0] in "+-.0123456789":
        raise ScpiError(-120, "%r is not a number" % p[:40])
    raise ScpiError(-102, "%r is not a parameter" % p[:40])


# Engineering multipliers of IEEE 488.2 suffixes ("MA" before "M": mega, not milli).
MULTIPLIERS = (("EX", 1e18), ("PE", 1e15), ("MA", 1e6), ("T", 1e12), ("G", 1e9),
               ("K", 1e3), ("M", 1e-3), ("U", 1e-6), ("N", 1e-9), ("P", 1e-12),
               ("F", 1e-15), ("A", 1e-18))


def scale(suffix: str, unit: str) -> float:
    """The factor of a number's `suffix` where `unit` ("V", "A", "S", "HZ", "" for none) is
    the unit the command takes: "" or the unit alone is 1, a multiplier before the unit (or,
    for unitless values, alone) scales. "MA" is milliamperes where amperes are meant, as the
    unit decides; "MHZ" and "MOHM" are mega, as IEEE 488.2 has them."""
    if not suffix or suffix == unit:
        return 1.0
    if unit and not suffix.endswith(unit):
        raise ScpiError(-131, "%s where %s is meant" % (suffix, unit or "no unit"))
    prefix = suffix[:len(suffix) - len(unit)] if unit else suffix
    if unit in ("HZ", "OHM") and prefix == "M":
        return 1e6
    for name, factor in MULTIPLIERS:
        if prefix == name:
            return factor
    raise ScpiError(-131, "%r is not a multiplier" % prefix)


def numeric(params: Sequence[Param], k: int, unit: str = "",
            limits: Optional[Tuple[float, float, float]] = None) -> float:
    """Parameter `k` as a number in the base unit `unit`, with MINimum, MAXimum and DEFault
    taken from `limits` = (min, max, default) and checked against min..max."""
    if k >= len(params):
        raise ScpiError(-109)
    p = params[k]
    if p.kind == "char" and limits is not None:
        word = keyword(p.text, ("MINimum", "MAXimum", "DEFault"))
        if word is not None:
            return limits[("MINimum", "MAXimum", "DEFault").index(word)]
    if p.kind != "number":
        raise ScpiError(-104, "a number is needed, not %r" % p.text[:40])
    value = p.value * scale(p.suffix, unit)
    if limits is not None and not limits[0] <= value <= limits[1]:
        raise ScpiError(-222, "%g%s is beyond %g to %g%s"
                        % (value, unit and " " + unit, limits[0], limits[1],
                           unit and " " + unit))
    return value


def matches(word: str, name: str) -> bool:
    """Whether upper-case `word` is `name` ("VOLTage") in its short or long form."""
    short = "".join(c for c in name if c.isupper() or c.isdigit())
    return word == short or word == name.upper()


def keyword(word: str, choices: Sequence[str]) -> Optional[str]:
    for choice in choices:
        if matches(word.upper(), choice):
            return choice
    return None


def choice(params: Sequence[Param], k: int, choices: Sequence[str]) -> str:
    """Parameter `k` as one of `choices` (mixed-case names), given short or long."""
    if k >= len(params):
        raise ScpiError(-109)
    p = params[k]
    if p.kind not in ("char", "string"):
        raise ScpiError(-104, "one of %s is needed" % ", ".join(choices))
    found = keyword(p.text.upper(), choices)
    if found is None:
        raise ScpiError(-141 if p.kind == "char" else -224,
                        "%r is not one of %s" % (p.text[:40], ", ".join(choices)))
    return found


def boolean(params: Sequence[Param], k: int) -> bool:
    """ON, OFF, 1 or 0 (any number: non-zero after rounding is on, as IEEE 488.2 says)."""
    if k >= len(params):
        raise ScpiError(-109)
    p = params[k]
    if p.kind == "number" and not p.suffix:
        return round(p.value) != 0
    if p.kind == "char" and p.text in ("ON", "OFF"):
        return p.text == "ON"
    raise ScpiError(-104 if p.kind != "char" else -141, "ON, OFF, 1 or 0 is needed")


def count(params: Sequence[Param], k: int, low: int, high: int,
          default: Optional[int] = None) -> int:
    """A whole number from `low` to `high` (MINimum, MAXimum, DEFault allowed)."""
    value = numeric(params, k, "", (low, high, low if default is None else default))
    return int(round(value))


def no_params(params: Sequence[Param], most: int = 0) -> None:
    if len(params) > most:
        raise ScpiError(-108, "%d parameter%s too many"
                        % (len(params) - most, "" if len(params) - most == 1 else "s"))


def format_number(value: float) -> str:
    """A reply number: NR3 with enough digits for a float32 reading; NaN as 9.91E37."""
    if not math.isfinite(value):
        return "9.910000E+37"
    return "%+.6E" % value
