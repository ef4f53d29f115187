"""A run of one or several instruments written straight to a file as it comes, shared by
`ivx capture` and `ivx record`: the writer of the file's format gets every block, memory stays
bounded whatever the length, and however the run ends (its length reached, Ctrl-C, SIGTERM,
the instrument leaving, a full disk) the file is closed valid with the reason in its
metadata."""

import contextlib
import signal
from typing import List, NamedTuple, Optional

from . import progress


class Terminated(KeyboardInterrupt):
    """SIGTERM or SIGHUP: ends a recording as Ctrl-C does, under its own name."""

    def __init__(self, name: str) -> None:
        super().__init__(name)
        self.name = name


class Outcome(NamedTuple):
    samples: int            # values written per instrument (the fewest of any)
    dropped: int            # samples lost, all instruments together
    reason: str             # the end of the recording, as the metadata says it
    failure: Optional[Exception]  # what ended it, if not its length or the user
    interrupted: bool       # Ctrl-C or a signal
    limit: Optional[int]    # the values asked for, if a length was given
    rate: float             # values per second in the file


class _Signals:
    """SIGTERM and SIGHUP raise Terminated, and SIGINT KeyboardInterrupt, in the main thread
    while the recording runs; one that comes while a block is being written waits until the
    block is in the file, so that the file and its counts agree."""

    NAMES = {signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP", signal.SIGINT: "SIGINT"}

    def __init__(self) -> None:
        self.writing = False
        self.pending: Optional[int] = None

    def __enter__(self):
        def handler(number, _frame):
            if self.writing:
                self.pending = number
            else:
                self._raise(number)
        self.saved = {s: signal.signal(s, handler) for s in self.NAMES}
        return self

    def _raise(self, number: int) -> None:
        if number == signal.SIGINT:
            raise KeyboardInterrupt
        raise Terminated(signal.Signals(number).name)

    @contextlib.contextmanager
    def held(self):
        """Signals wait while the block runs, and strike after it."""
        self.writing = True
        try:
            yield
        finally:
            self.writing = False
        if self.pending is not None:
            number, self.pending = self.pending, None
            self._raise(number)

    def __exit__(self, *exc) -> None:
        for s, h in self.saved.items():
            signal.signal(s, h)


def record(instruments: List, path: str, rate: Optional[float], samples: Optional[int],
           seconds: Optional[float], average: Optional[int] = None,
           bar_wanted=False) -> Outcome:
    """Streams `instruments` (all open, sources set) into the file at `path` until `samples`
    values per instrument or `seconds` (neither: until Ctrl-C or a signal)."""
    import ivx
    from ivx import files
    from ivx.files.metadata import of_instrument
    writer: Optional[files.Writer] = None
    got = 0
    reason, interrupted = files.COMPLETE, False
    failure: Optional[Exception] = None
    limit, limit_name = samples, "--samples"
    with _Signals() as signals:
        bar = progress.bar(0, 1.0, False)
        try:
            with ivx.stream(instruments, rate=rate, on_drop="ignore",
                            average=average) as stream:
                if seconds is not None:
                    # Values at the rate the instruments really run at.
                    limit = max(1, int(round(seconds * stream.rate)))
                    limit_name = "--seconds"
                if limit is not None:
                    bar = progress.bar(limit, stream.rate, bar_wanted)
                else:
                    bar = progress.bar(0, 1.0, False)
                for step in stream:
                    blocks = step if isinstance(step, tuple) else (step,)
                    if writer is None:  # the start time is known with the first block
                        with signals.held():
                            writer = files.open_writer(path, [
                                of_instrument(inst, stream.rate, stream.instrument_rate,
                                              stream.average, stream.start_time)
                                for inst in instruments])
                    if limit is not None:
                        blocks = tuple(_cut(b, limit) for b in blocks)
                    with signals.held():
                        writer.append(list(blocks))
                    done = min(b.index + len(b) for b in blocks)
                    bar.update(max(0, min(done, limit or done) - got))
                    got = max(got, done)
                    if limit is not None and all(b.index + len(b) >= limit for b in blocks):
                        reason = "%s reached" % limit_name
                        for k in range(len(blocks)):  # values lost just before the end
                            writer.lost_until(k, limit)
                        break
                    del blocks
        except Terminated as e:
            interrupted, reason = True, "terminated (%s)" % e.name
        except KeyboardInterrupt:
            interrupted, reason = True, "interrupted (Ctrl-C)"
        except ivx.Error as e:  # a departure or a failed transfer: keep what came before
            failure = e
            reason = ("instrument left the bus: %s" % e if isinstance(e, ivx.Disconnected)
                      else "failed: %s" % e)
        except files.DiskFull as e:
            failure, reason = e, "disk full: %s" % e
        except files.WriteFailed as e:  # a file size limit, an I/O error
            failure, reason = e, "write failed: %s" % e
        finally:
            bar.close()
        # From here on a further signal waits: the file is being finished.
        signals.writing = True
        if writer is None and isinstance(failure, files.WriteFailed):
            return Outcome(0, 0, reason, failure, interrupted, limit, 0.0)
        if writer is None:
            # Nothing came: the file still says what ran and why it ended.
            try:
                writer = files.open_writer(path, [
                    of_instrument(inst, rate or 0.0, rate or 0.0, average or 1, None)
                    for inst in instruments])
            except files.WriteFailed as e:
                return Outcome(0, 0, reason, failure or e, interrupted, limit, 0.0)
        kept = min(m["samples"] for m in writer.metadata)
        dropped = sum(m["dropped"] for m in writer.metadata)
        if isinstance(failure, files.WriteFailed):
            writer.fail(reason, failure)
        else:
            try:
                writer.close(reason)
            except (OSError, RuntimeError) as e:
                failure = files.WriteFailed(getattr(e, "errno", None) or 5, str(e))
                reason = "write failed: %s" % failure
                writer.fail(reason, failure)
    return Outcome(kept, dropped, reason, failure, interrupted, limit,
                   writer.metadata[0]["rate"])


def _cut(block, limit: int):
    """`block` without the values from index `limit` on."""
    keep = max(0, min(len(block), limit - block.index))
    if keep == len(block):
        return block
    from ivx.stream import Block
    cut = Block(block.index, block.dropped, block.data[:keep], block.rate,
                None if block.minimum is None else block.minimum[:keep],
                None if block.maximum is None else block.maximum[:keep], block.start_time)
    cut.events = [e for e in block.events if e.index < block.index + keep]
    return cut
