"""Recording for `ivx live`: a thread of its own copies the run, from the moment the page asks
until it asks to stop, out of each instrument's history into one file of the format that
--record-format names, in the directory that --record-dir names (the file name is the
server's, never the page's), through the package's file writers with their metadata. Samples
that the history no longer holds when the writer reaches them (a disk slower than the rate)
are written down by the file as lost, with their place."""

import os
import threading
import time
from typing import Any, Dict, List, Optional

import numpy as np

from .envelope import History

CHUNK = 1 << 16           # most samples of one instrument written in one step
FORMATS = ("csv", "h5", "sr", "npz", "npy")


class _Chunk:
    """Samples of one instrument as the file writers take them."""

    __slots__ = ("index", "data")

    def __init__(self, index: int, data: np.ndarray) -> None:
        self.index = index
        self.data = data      # (n, 2, 2): sample, channel, quantity


class Recorder:
    """One recording of the instruments of the run, all in one file."""

    def __init__(self, directory: str, extension: str, instruments: List[Any],
                 histories: List[History], rate: float, start_time) -> None:
        from ivx import files
        from ivx.files.metadata import of_instrument
        if extension == "npy" and len(instruments) > 1:
            raise ValueError("a .npy file holds one instrument: start ivx live with "
                             "--record-format csv, h5, sr or npz to record several")
        self.path = _fresh(os.path.join(directory, "ivx-live-%s.%s"
                                        % (time.strftime("%Y%m%d-%H%M%S"), extension)))
        self.histories = histories
        self.start = min(h.end for h in histories)
        self.next = self.start
        self.failure: Optional[str] = None
        self._files = files
        self._writer = files.open_writer(self.path, [
            of_instrument(inst, rate, rate, 1, start_time) for inst in instruments])
        self._until: Optional[int] = None
        self._reason = files.COMPLETE
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="ivx live recorder", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        writer = self._writer
        try:
            while True:
                until = self._until if self._until is not None else \
                    min(h.end for h in self.histories)
                if self.next < until:
                    self._step(min(until, self.next + CHUNK))
                elif self._stop.is_set():
                    break
                else:
                    self._stop.wait(0.05)
            writer.close(self._reason)
        except self._files.WriteFailed as e:
            self.failure = "recording stopped: %s" % e
            writer.fail("write failed: %s" % e, e)
        except Exception as e:  # noqa: BLE001 - the page shows why the recording ended
            self.failure = "recording stopped: %s" % e
            writer.fail("failed: %s" % e, e)

    def _step(self, until: int) -> None:
        chunks = []
        for history in self.histories:
            first, values = history.samples(self.next, until)
            chunks.append(_Chunk(first, values.reshape(-1, 2, 2)))
        self._writer.append(chunks)
        self.next = until

    def stop(self, reason: str) -> Dict[str, object]:
        """Writes what the run measured up to now, closes the file with REASON as the end of
        the recording and says what it holds."""
        self._until = min(h.end for h in self.histories)
        self._reason = reason
        self._stop.set()
        self._thread.join()
        return self.status()

    def status(self) -> Dict[str, object]:
        meta = self._writer.metadata
        return {"files": [os.path.basename(self.path)], "from": self.start,
                "written": [int(m["samples"]) for m in meta],
                "lost": [int(m["dropped"]) for m in meta],
                "running": self._thread.is_alive() and self.failure is None,
                "failure": self.failure}


def _fresh(path: str) -> str:
    """PATH, or PATH with -2, -3... before its extension where a file of that name exists."""
    base, ext = os.path.splitext(path)
    k = 1
    while os.path.exists(path):
        k += 1
        path = "%s-%d%s" % (base, k, ext)
    return path
