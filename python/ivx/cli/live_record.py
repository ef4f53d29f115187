"""Recording for `ivx live`: a thread of its own copies the run, from the moment the page asks
until it asks to stop, out of each instrument's history of samples into a CSV file in the
directory that --record-dir named (the file name is the server's, never the page's). Samples
that the history no longer holds when the writer reaches them (a disk slower than the rate)
are counted as lost, and the time column shows where."""

import os
import threading
import time
from typing import Dict, List, Optional

from .envelope import History
from .writers import CsvWriter, sample_times

CHUNK = 1 << 16           # most samples written in one step


class Recorder:
    """One recording of one or more instruments: a file per instrument."""

    def __init__(self, directory: str, serials: List[str], histories: List[History],
                 rate: float) -> None:
        stamp = time.strftime("%Y%m%d-%H%M%S")
        names = ["ivx-live-%s%s.csv" % (stamp, "" if len(serials) == 1 else "-" + s)
                 for s in serials]
        self.paths = [_fresh(os.path.join(directory, n)) for n in names]
        self.histories = histories
        self.rate = rate
        self.start = min(h.end for h in histories)
        self.next = [self.start] * len(histories)
        self.lost = [0] * len(histories)
        self.failure: Optional[str] = None
        self._until = 0
        self._stop = threading.Event()
        self._files = [open(p, "x", newline="") for p in self.paths]
        self._writers = [CsvWriter(f) for f in self._files]
        self._thread = threading.Thread(target=self._run, name="ivx live recorder", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        try:
            while True:
                stopping = self._stop.is_set()
                busy = False
                for k, history in enumerate(self.histories):
                    busy |= self._step(k, history, self._until if stopping else history.end)
                if stopping and not busy:
                    break
                if not busy:
                    self._stop.wait(0.05)
        except OSError as e:
            self.failure = "recording stopped: %s" % (e.strerror or e)
        finally:
            for f in self._files:
                try:
                    f.close()
                except OSError:
                    pass

    def _step(self, k: int, history: History, until: int) -> bool:
        at = self.next[k]
        if at >= until:
            return False
        first, values = history.samples(at, min(until, at + CHUNK))
        if first > at:
            self.lost[k] += min(first, until) - at
        if len(values):
            self._writers[k].write(sample_times(first, len(values), self.rate), values)
        self.next[k] = first + len(values) if len(values) else max(first, at)
        return True

    def stop(self) -> Dict[str, object]:
        """Writes what the run measured up to now, closes the files and says what they hold."""
        self._until = min(h.end for h in self.histories)
        self._stop.set()
        self._thread.join()
        return self.status()

    def status(self) -> Dict[str, object]:
        return {"files": [os.path.basename(p) for p in self.paths], "from": self.start,
                "written": [n - self.start - lost for n, lost in zip(self.next, self.lost)],
                "lost": list(self.lost), "running": self._thread.is_alive(),
                "failure": self.failure}


def _fresh(path: str) -> str:
    """PATH, or PATH with -2, -3... before its extension where a file of that name exists."""
    base, ext = os.path.splitext(path)
    k = 1
    while os.path.exists(path):
        k += 1
        path = "%s-%d%s" % (base, k, ext)
    return path
