# A pymeasure instrument class for an instrument served by `ivx serve`: both channels (each
# with its source mode, levels, output, protection and readings), the aperture, and the
# project's sweeps, with pymeasure's property conventions. Importing it needs pymeasure.
"""pymeasure access to a WREN or HERON served by ``ivx serve``.

    from ivx.pymeasure import IvxSourceMeter
    smu = IvxSourceMeter("TCPIP::127.0.0.1::5025::SOCKET")
    smu.a.source_mode = "voltage"
    smu.a.source_voltage = 2.5
    smu.a.source_enabled = True
    print(smu.a.current)
    points = smu.a.sweep_voltage(0, 5, points=51)

``smu.a`` and ``smu.b`` are the channels; ``smu.aperture`` is the time each reading averages.
"""
from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence

import numpy as np

try:
    from pymeasure.instruments import Instrument
    from pymeasure.instruments.validators import strict_discrete_set
except ImportError as e:  # pragma: no cover - the module is only for pymeasure's users
    raise ImportError("ivx.pymeasure needs pymeasure (Debian: python3-pymeasure)") from e

_BOOL = {True: 1, False: 0}


def _control(get: str, set_: str, doc: str, **kwargs: Any) -> Any:
    """A setting; a value the instrument refuses raises ValueError with its error entry."""
    return Instrument.control(get, set_, doc, check_set_errors=True, **kwargs)


class Channel:
    """Channel A or B of an ``IvxSourceMeter``: its commands carry its channel suffix."""

    source_mode = _control(
        ":SOUR{ch}:FUNC?", ":SOUR{ch}:FUNC %s",
        """What the channel forces: ``"voltage"`` (it measures the current) or
        ``"current"``.""",
        validator=strict_discrete_set, values={"voltage": "VOLT", "current": "CURR"},
        map_values=True)
    source_voltage = _control(
        ":SOUR{ch}:VOLT?", ":SOUR{ch}:VOLT %g",
        """The voltage forced in voltage mode, in volts (the instrument's range, 0 to 5).""")
    source_current = _control(
        ":SOUR{ch}:CURR?", ":SOUR{ch}:CURR %g",
        """The current forced in current mode, in amperes (the instrument's range, e.g.
        -0.2 to 0.2).""")
    source_enabled = _control(
        ":OUTP{ch}?", ":OUTP{ch} %d",
        """Whether the output is on; off is high impedance.""",
        validator=strict_discrete_set, values=_BOOL, map_values=True)
    compliance_current = _control(
        ":SENS{ch}:CURR:PROT?", ":SENS{ch}:CURR:PROT %g",
        """The current limit in voltage mode, in amperes: a HERON's current limit, and the
        limit at which sweeps stop.""")
    compliance_voltage = _control(
        ":SENS{ch}:VOLT:PROT?", ":SENS{ch}:VOLT:PROT %g",
        """The voltage limit in current mode, in volts, at which sweeps stop.""")
    voltage = Instrument.measurement(":MEAS{ch}:VOLT?", """One voltage reading, in volts.""")
    current = Instrument.measurement(":MEAS{ch}:CURR?", """One current reading, in amperes.""")

    def __init__(self, parent: IvxSourceMeter, number: int) -> None:
        self.parent = parent
        self.number = number

    # pymeasure's properties call these three on the object that holds them.
    def _cmd(self, command: str) -> str:
        return command.replace("{ch}", str(self.number))

    def write(self, command: str) -> None:
        self.parent.write(self._cmd(command))

    def values(self, command: str, **kwargs: Any) -> List[Any]:
        return self.parent.values(self._cmd(command), **kwargs)

    def ask(self, command: str) -> str:
        return self.parent.ask(self._cmd(command))

    def check_errors(self) -> None:
        """Raises ValueError with the entries the instrument queued, if any."""
        found = self.parent.check_errors()
        if found:
            raise ValueError("; ".join("%d, %s" % e for e in found))

    def enable_source(self) -> None:
        self.source_enabled = True

    def disable_source(self) -> None:
        self.source_enabled = False

    def sweep_voltage(self, start: float, stop: float, points: int = 11,
                      **kwargs: Any) -> Dict[str, Any]:
        """A voltage sweep from `start` to `stop` V in `points` points; see ``sweep``."""
        return self.sweep("voltage", start=start, stop=stop, points=points, **kwargs)

    def sweep_current(self, start: float, stop: float, points: int = 11,
                      **kwargs: Any) -> Dict[str, Any]:
        """A current sweep from `start` to `stop` A in `points` points; see ``sweep``."""
        return self.sweep("current", start=start, stop=stop, points=points, **kwargs)

    def sweep(self, mode: str, start: Optional[float] = None, stop: Optional[float] = None,
              points: int = 11, values: Optional[Sequence[float]] = None,
              spacing: str = "linear", dual: bool = False, settle: float = 1e-3,
              limit: Optional[float] = None) -> Dict[str, Any]:
        """Sweeps the channel in `mode` ("voltage" or "current") in one run of the
        instrument: `start` to `stop` in `points` points (``spacing="log"`` for even steps
        on a log scale), or the list `values`, and with `dual` back again; each point held
        `settle` seconds, then
        measured over the aperture. `limit` (amperes in voltage mode, volts in current mode)
        stops the sweep after the first point beyond it. Returns ``set``, ``voltage``,
        ``current`` (this channel's means) and ``compliance`` (the point did not reach its
        level) as arrays, and ``limited`` (True when the sweep stopped at `limit`). The
        channel's fixed level and output are as before afterwards."""
        f = {"voltage": "VOLT", "current": "CURR"}[mode]
        ch = self.number
        self.source_mode = mode
        commands = [":SOUR%d:DEL %g;:SOUR%d:SWE:DUAL %d" % (ch, settle, ch, bool(dual)),
                    ":FORM:ELEM SOUR,VOLT,CURR,STAT"]
        if values is not None:
            commands.append(":SOUR%d:%s:MODE LIST;:SOUR%d:LIST:%s %s" % (
                ch, f, ch, f, ",".join("%g" % v for v in values)))
        elif start is None or stop is None:
            raise TypeError("give start= and stop=, or values=")
        else:
            commands.append(":SOUR%d:%s:MODE SWE;STAR %.10g;STOP %.10g;:SOUR%d:SWE:POIN %d;"
                            "SPAC %s"
                            % (ch, f, start, stop, ch, points,
                               "LOG" if spacing == "log" else "LIN"))
        if limit is not None:
            other = "CURR" if f == "VOLT" else "VOLT"
            commands.append(":SENS%d:%s:PROT %g" % (ch, other, limit))
        try:
            for c in commands:
                self.parent.write(c)
            table = np.array(self.parent.values(":READ%d?" % ch), dtype=float).reshape(-1, 4)
            limited = self.parent.ask(":SENS%d:%s:PROT:TRIP?" % (
                ch, "CURR" if f == "VOLT" else "VOLT")).strip() == "1"
        finally:
            self.parent.write(":SOUR%d:%s:MODE FIX;:SOUR%d:SWE:DUAL 0;:FORM:ELEM VOLT,CURR"
                              % (ch, f, ch))
        return {"set": table[:, 0], "voltage": table[:, 1], "current": table[:, 2],
                "compliance": (table[:, 3].astype(int) & 1).astype(bool),
                "limited": np.bool_(limited)}


class IvxSourceMeter(Instrument):
    """A WREN or HERON served by ``ivx serve``, opened on its VISA resource (e.g.
    ``"TCPIP::127.0.0.1::5025::SOCKET"``): channels ``a`` and ``b``, the ``aperture``,
    ``reset()``, ``shutdown()`` and the error check of pymeasure's instruments."""

    aperture = _control(
        ":SENS:VOLT:APER?", ":SENS:VOLT:APER %g",
        """The time each reading averages, in seconds, for both channels.""")

    def __init__(self, adapter: Any, **kwargs: Any) -> None:
        kwargs.setdefault("read_termination", "\n")
        kwargs.setdefault("write_termination", "\n")
        super().__init__(adapter, "WREN or HERON source-measure instrument", **kwargs)
        self.a = Channel(self, 1)
        self.b = Channel(self, 2)

    @property
    def channels(self) -> tuple:
        """Channels A and B."""
        return (self.a, self.b)

    @property
    def error(self) -> tuple:
        """The oldest entry of the error queue as (code, message); (0, "No error") if none."""
        code, message = self.ask(":SYST:ERR?").strip().split(",", 1)
        return int(code), message.strip().strip('"')

    def check_errors(self) -> List[tuple]:
        """Every queued error, oldest first (empty when there is none)."""
        found = []
        for _ in range(20):
            entry = self.error
            if entry[0] == 0:
                break
            found.append(entry)
        return found

    def reset(self) -> None:
        """Outputs off, every setting to its default, the error queue emptied."""
        self.write("*RST;*CLS")

    def shutdown(self) -> None:
        """Both outputs off (high impedance)."""
        self.write(":OUTP1 OFF;:OUTP2 OFF")
        super().shutdown()
