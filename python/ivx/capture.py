# Captures: a fixed number of sample instants from one or several instruments of one run,
# measured into NumPy arrays that the library fills in place (16 bytes per sample instant,
# no Python object per sample). The run goes to the context's runner thread so that Ctrl-C
# ends the wait at once.
from __future__ import annotations

from typing import TYPE_CHECKING, List, Optional, Sequence

import numpy as np

from . import _lib
from ._checks import distinct_instruments, number
from ._measured import Measured

if TYPE_CHECKING:
    from .instrument import Instrument

_HOLD = 1  # IVX_CAPTURE_HOLD: modes and outputs stay as they are after the run
# Beyond the samples' own duration: the start of a run (a WREN of several may wait one turn
# of the 2 s frame counter for its start frame) and its end.
_START_ALLOWANCE = 3.0


class Capture(Measured):
    """The measurements of one instrument in one capture.

    ``voltage`` and ``current`` are float32 arrays of shape (2, n), indexed [channel, sample]
    (channel 0 is A), in volts and amperes; both are views of ``data``, shape (n, 2, 2)
    indexed [sample, channel, quantity]. ``time`` gives each sample's time in seconds from the
    first. ``rate`` is the sample rate in samples per second.
    """

    def __init__(self, serial: str, model: str, rate: float, data: np.ndarray) -> None:
        self.serial = serial
        self.model = model
        self.rate = rate
        self.data = data

    @property
    def time(self) -> np.ndarray:
        """Sample times in seconds (float64, made on each access)."""
        return np.arange(len(self.data)) / self.rate

    @property
    def samples(self) -> int:
        """The number of sample instants."""
        return len(self.data)

    def __len__(self) -> int:
        return len(self.data)

    def __repr__(self) -> str:
        return "<ivx.Capture of %s %r: %d samples at %g samples per second (%g s)>" % (
            self.model, self.serial, len(self.data), self.rate, len(self.data) / self.rate)


def sample_count(samples: Optional[int], seconds: Optional[float], rate: float) -> int:
    """The number of sample instants that `samples` or `seconds` (exactly one) asks for."""
    if (samples is None) == (seconds is None):
        raise TypeError("give either samples= or seconds=")
    if samples is not None:
        if isinstance(samples, bool) or not isinstance(samples, (int, np.integer)):
            raise TypeError("samples must be an integer, not %s" % type(samples).__name__)
        n = int(samples)
    else:
        n = int(round(number(seconds, "seconds") * rate))
    if n < 1:
        raise ValueError("a capture takes at least one sample, not %d" % n)
    return n


def capture(instruments: Sequence[Instrument], samples: Optional[int] = None,
            rate: Optional[float] = None, *, seconds: Optional[float] = None,
            timeout: Optional[float] = None) -> List[Capture]:
    """Captures from several open instruments in one run: they start on the same instant
    and each gives an ``ivx.Capture``, in the order given. `samples` or `seconds` and `rate`
    as for ``Instrument.capture``; `timeout` (seconds) bounds the wait, by default the
    capture's duration and a few seconds more. Raises ``ivx.Timeout``, ``ivx.Disconnected``
    or ``ivx.Error``, and then switches the outputs of every instrument of the run off.
    Ctrl-C ends the wait at once, stops the run and switches the outputs off too."""
    instruments = distinct_instruments(instruments, "capture")
    for inst in instruments:
        inst._usable()
    rate = instruments[0].run_rate(rate)
    for inst in instruments:
        inst.check_rate(rate)
    n = sample_count(samples, seconds, rate)
    limit = number(n / rate + _START_ALLOWANCE if timeout is None else timeout, "timeout")
    if not 0 < limit * 1000 < 2 ** 32:
        raise ValueError("timeout must be above 0 s and below 49 days")

    data = [np.empty((n, 2, 2), dtype=np.float32) for _ in instruments]
    ctx = instruments[0]._ctx
    k = len(instruments)
    devs = (_lib.c_device_p * k)(*[i._dev for i in instruments])
    outs = (_lib.c_float_p * k)(*[d.ctypes.data_as(_lib.c_float_p) for d in data])
    instruments[0]._prepare_run(rate)
    try:
        code = ctx.run_blocking(lambda: ctx.lib.ivx_capture_ex(
            ctx.handle, rate, n, int(limit * 1000), devs, outs, k, _HOLD),
            lambda: _cancel(ctx), keep=data)
        if code < 0:
            gone = [i for i in instruments if i._ctx.is_departed(i._dev)]
            culprit = gone[0] if gone else instruments[0]
            what = "capture of %d samples" % n
            if k > 1:
                what += " from %s" % ", ".join(repr(i.serial) for i in instruments)
            culprit._check(code, what)
    except BaseException:
        for inst in instruments:
            inst._off_after_failure()
        raise
    return [Capture(i.serial, i.model, rate, d) for i, d in zip(instruments, data)]


def _cancel(ctx) -> None:
    """Ctrl-C during a capture: the library stops the run (the call returns at once)."""
    ctx.lib.ivx_cancel(ctx.handle)
