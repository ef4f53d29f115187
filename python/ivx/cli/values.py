"""Values as the ivx command reads them: quantities with units and SI prefixes ("2.5V", "10mA",
"1kHz", "500ms", "100k"), channel names and channel sources ("a=2.5V", "b=10mA",
"a=sine:0V:5V:1kHz"). Every parser raises ValueError with a message fit for the user."""

import math
import re
from typing import NamedTuple, Optional, Tuple

_PREFIXES = {"p": 1e-12, "n": 1e-9, "u": 1e-6, "\u00b5": 1e-6, "m": 1e-3, "": 1.0,
             "k": 1e3, "M": 1e6, "G": 1e9}
_NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
_QUANTITY = re.compile(r"^\s*(%s)\s*([pnu\u00b5mkMG]?)([A-Za-z/]*)\s*$" % _NUMBER)

WAVES = ("sine", "square", "sawtooth", "stairstep", "triangle")


def parse_quantity(text: str, units: Tuple[str, ...],
                   default_unit: Optional[str] = None) -> Tuple[float, str]:
    """(value in base units, unit) of TEXT such as "2.5V" or "10mA"; the unit must be one of
    UNITS, or may be left out when DEFAULT_UNIT is given ("100k" for a rate)."""
    match = _QUANTITY.match(text)
    if not match:
        raise ValueError("%r is not a number with a unit (%s)" % (text, ", ".join(units)))
    number, prefix, unit = match.groups()
    if not unit:
        if default_unit is None:
            raise ValueError("%r has no unit (%s)" % (text, ", ".join(units)))
        unit = default_unit
    if unit not in units:
        raise ValueError("%r: unit %r is not one of %s" % (text, unit, ", ".join(units)))
    # Too large a number is inf here: each parser's range check names its range.
    return float(number) * _PREFIXES[prefix], unit


def parse_rate(text: str) -> float:
    """Samples per second: "100000", "100k", "1M", "100kHz", "100kS/s"."""
    value, _ = parse_quantity(text, ("Hz", "S/s", "sps"), default_unit="Hz")
    if not 0 < value < math.inf:
        raise ValueError("the rate %r is not positive and finite" % text)
    return value


_TIME_UNITS = {"min": 60.0, "h": 3600.0, "d": 86400.0}
_TIME = re.compile(r"^\s*(%s)\s*(min|h|d)\s*$" % _NUMBER)
# The longest duration a command takes: about 11.6 days.
MAX_SECONDS = 1e6


def parse_seconds(text: str) -> float:
    """A duration: "2", "2s", "500ms", "90s", "10min", "2h", "1d"; above 0 and at most
    MAX_SECONDS."""
    match = _TIME.match(text)
    if match:
        value = float(match.group(1)) * _TIME_UNITS[match.group(2)]
    else:
        value, unit = parse_quantity(text, ("s", "min", "h"), default_unit="s")
        if unit != "s":  # a prefix before min or h ("1kh"): not a duration people write
            raise ValueError("%r is not a duration (e.g. 500ms, 90s, 10min, 2h)" % text)
    if not 0 < value <= MAX_SECONDS:
        raise ValueError("the duration %r is not above 0 and at most %g s" % (text, MAX_SECONDS))
    return value


# The most sample instants a command holds in memory (16 bytes each and 8 for the time):
# 2.4 GB; longer measurements are for `ivx stream`.
MAX_COUNT = 100000000


def parse_count(text: str) -> int:
    """A positive whole number of samples, with an optional SI prefix: "1000", "10k", "1M",
    at most MAX_COUNT."""
    value, _ = parse_quantity(text, ("",), default_unit="")
    if not math.isfinite(value) or value != int(value) or not 1 <= value <= MAX_COUNT:
        raise ValueError("%r is not a whole number from 1 to %d" % (text, MAX_COUNT))
    return int(value)


def parse_time_or_samples(text: str) -> Tuple[float, Optional[int]]:
    """A time with its unit ("1ms": (0.001, None)) or a whole number of samples ("100":
    (0.0, 100)); 0 is allowed."""
    match = _QUANTITY.match(text)
    if match and not match.group(3) and not match.group(2):
        count = float(match.group(1))
        if not math.isfinite(count) or count != int(count) or not 0 <= count <= MAX_COUNT:
            raise ValueError("%r is not a time (e.g. 1ms) or a whole number of samples from 0 "
                             "to %d" % (text, MAX_COUNT))
        return 0.0, int(count)
    value, _ = parse_quantity(text, ("s",))
    if not 0 <= value <= 1e6:
        raise ValueError("the time %r is not from 0 to 1e6 s" % text)
    return value, None


def parse_port(text: str) -> int:
    """A TCP port number from 0 to 65535 (0: any free port)."""
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise ValueError("%r is not a port number from 0 to 65535" % text)
    return port


def parse_channel(text: str) -> int:
    """0 for channel "a", 1 for "b" (either case)."""
    channel = {"a": 0, "b": 1}.get(text.strip().lower())
    if channel is None:
        raise ValueError("%r is not a channel (a or b)" % text)
    return channel


def parse_level(text: str) -> Tuple[float, str]:
    """A voltage or a current: (value in V or A, "V" or "A")."""
    value, unit = parse_quantity(text, ("V", "A"))
    if not math.isfinite(value):
        raise ValueError("%r is too large a number" % text)
    return value, unit


class Source(NamedTuple):
    """What one channel forces: `kind` "hiz", "constant" or one of WAVES; `unit` "V" (the
    channel sources voltage), "A" (it sources current) or "" for "hiz"; the levels in that
    unit; the wave's frequency in Hz and the square's duty cycle (0 to 1)."""
    channel: int
    kind: str
    unit: str
    value: float = 0.0
    low: float = 0.0
    high: float = 0.0
    frequency: float = 0.0
    duty: float = 0.5


def parse_source(text: str) -> Source:
    """CHANNEL=SIGNAL with SIGNAL one of "hiz", a level ("2.5V", "10mA"), or
    WAVE:LOW:HIGH:FREQUENCY (square also :DUTY, as "25%" or "0.25"), e.g. "a=sine:0V:5V:1kHz"."""
    name, sep, signal = text.partition("=")
    if not sep:
        raise ValueError("%r is not CHANNEL=SOURCE (e.g. a=2.5V)" % text)
    channel = parse_channel(name)
    signal = signal.strip()
    if signal.lower() == "hiz":
        return Source(channel, "hiz", "")
    parts = signal.split(":")
    if len(parts) == 1:
        value, unit = parse_level(signal)
        return Source(channel, "constant", unit, value=value)
    kind = parts[0].lower()
    if kind not in WAVES:
        raise ValueError("%r: %r is not a waveform (%s)" % (text, parts[0], ", ".join(WAVES)))
    wanted = 5 if kind == "square" else 4
    if len(parts) not in (4, wanted):
        raise ValueError("%r: expected %s:LOW:HIGH:FREQUENCY%s" %
                         (text, kind, "[:DUTY]" if kind == "square" else ""))
    low, unit = parse_level(parts[1])
    high, high_unit = parse_level(parts[2])
    if high_unit != unit:
        raise ValueError("%r: LOW and HIGH must be both volts or both amperes" % text)
    frequency, _ = parse_quantity(parts[3], ("Hz",), default_unit="Hz")
    if not 0 < frequency < math.inf:
        raise ValueError("%r: the frequency must be positive" % text)
    duty = 0.5
    if len(parts) == 5:
        duty = _parse_duty(parts[4], text)
    return Source(channel, kind, unit, low=low, high=high, frequency=frequency, duty=duty)


def _parse_duty(text: str, whole: str) -> float:
    try:
        duty = float(text[:-1]) / 100 if text.endswith("%") else float(text)
    except ValueError:
        duty = -1.0
    if not 0 < duty < 1:
        raise ValueError("%r: the duty cycle %r is not between 0 and 1 (or 0%% and 100%%)"
                         % (whole, text))
    return duty
