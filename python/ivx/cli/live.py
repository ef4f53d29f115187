"""`ivx live`: an instrument panel in the browser for one run of one or more instruments. A
reader thread keeps each instrument's history (envelope.py) and the charge and energy since
the last reset; the page (live_page.html, self-contained) draws spans of the history that it
asks live_server.py for, sets sources and records (live_record.py)."""

import os
import secrets
import sys
import threading
import time
from typing import Any, Dict, List, Optional

import numpy as np

from . import values
from .common import (PORT, RATE, RATE_HELP, SECONDS, SOURCE, UsageError, apply_source,
                     check_sources, fail, note, open_instruments, rate_for)
from .envelope import History
from .live_record import FORMATS, Recorder
from .live_server import HOST, LiveServer
from .writers import COLUMNS as CSV_COLUMNS, block_values

HISTORY = 600.0           # seconds of history by default
CHANGES = 100             # source changes kept for the time axis


def add_parser(commands, common) -> None:
    p = commands.add_parser(
        "live", parents=[common],
        help="an instrument panel in a web browser",
        description="Stream both channels of one or more instruments and serve a page on %s "
                    "that plots them on one time axis, with pause, zoom, cursors, statistics, "
                    "charge and energy, every source and recording. Open the address it "
                    "prints; Ctrl-C stops." % HOST)
    p.add_argument("--rate", type=RATE, metavar="R", help=RATE_HELP)
    p.add_argument("--port", type=PORT, default=8765, metavar="P",
                   help="TCP port on %s (default 8765; 0 picks a free one)" % HOST)
    p.add_argument("--window", type=SECONDS, default=2.0, metavar="T",
                   help="seconds the plot spans at first (default 2)")
    p.add_argument("--history", type=SECONDS, default=HISTORY, metavar="T",
                   help="seconds of the run the page can go back to (default 600)")
    p.add_argument("--source", type=SOURCE, action="append", default=[], metavar="CH=SIGNAL",
                   help="what a channel forces at the start, as for 'ivx capture' (on every "
                        "instrument of the run)")
    p.add_argument("--record-dir", metavar="DIR",
                   help="the directory where the page's record button writes its files "
                        "(without it the page cannot record)")
    p.add_argument("--record-format", choices=FORMATS, default="csv",
                   help="the format of those files (default csv; npy holds one instrument)")
    # --device more than once: each instrument in its own rows, on one time axis.
    p.set_defaults(run=run, several_devices=True)


def source_text(source: values.Source) -> str:
    """SOURCE as the command line writes it, e.g. "square:0V:5V:1kHz:25%"."""
    if source.kind == "hiz":
        return "hiz"
    if source.kind == "constant":
        return "%g%s" % (source.value, source.unit)
    text = "%s:%g%s:%g%s:%gHz" % (source.kind, source.low, source.unit, source.high,
                                  source.unit, source.frequency)
    return text + (":%g%%" % (source.duty * 100) if source.kind == "square" else "")


def _finite(x: float) -> Optional[float]:
    return float(x) if np.isfinite(x) else None


def fixed_axes(inst) -> Dict[str, List[float]]:
    """The value axes the page shows when it does not autoscale: the whole span the
    instrument's channels can force, volts (SVMI) and amperes (SIMV), as its driver gives it."""
    from ..channel import Mode
    spans = {"v": [c.value_range(Mode.SVMI) for c in inst.channels],
             "i": [c.value_range(Mode.SIMV) for c in inst.channels]}
    return {q: [min(lo for lo, _ in r), max(hi for _, hi in r)] for q, r in spans.items()}

class Panel:
    """The run as the page sees it: counters, latest values, accumulators, channel settings,
    source changes and the recording; and the page's requests. The reader thread calls
    `take`; request threads call the rest."""

    def __init__(self, instruments, histories: List[History], rate: float, window: float,
                 record_dir: Optional[str], record_format: str = "csv", stream=None) -> None:
        self.instruments = instruments
        self.stream = stream
        self.record_format = record_format
        self.histories = histories
        self.rate = rate
        self.record_dir = record_dir
        self.lock = threading.Lock()
        self.control_lock = threading.Lock()
        n = len(instruments)
        self.samples = 0
        self.dropped = [0] * n
        self.latest: List[List[Optional[float]]] = [[None] * 4 for _ in range(n)]
        self.totals = np.zeros((n, 4))   # per instrument: A charge, A energy, B charge, B energy
        self.reset_at = 0
        self.changes: List[Dict[str, Any]] = []
        self.recorder: Optional[Recorder] = None
        self.last_record: Optional[Dict[str, object]] = None
        self.finished: Optional[str] = None
        self.wall_start: Optional[float] = None
        self.config = {"rate": rate, "window": window, "record": record_dir is not None,
                       "history": histories[0].levels[-1].capacity
                       * histories[0].levels[-1].size / rate,
                       "raw": len(histories[0].raw),
                       "instruments": [{"serial": i.serial, "model": i.model,
                                        "axes": fixed_axes(i)} for i in instruments]}

    # --- the reader thread ---

    def take(self, blocks) -> None:
        """One block per instrument, all starting at the same sample index."""
        latest: List[List[Optional[float]]] = []
        sums = np.zeros((len(blocks), 4))
        for k, block in enumerate(blocks):
            v = block_values(block.voltage, block.current)
            self.histories[k].add(block.index, v)
            if len(v):
                latest.append([float(x) for x in v[-min(len(v), 256):].mean(axis=0)])
            else:
                latest.append(self.latest[k])
            for ch in range(2):
                volts = v[:, 2 * ch].astype(np.float64)
                amps = v[:, 2 * ch + 1].astype(np.float64)
                sums[k, 2 * ch] = amps.sum() / self.rate
                sums[k, 2 * ch + 1] = np.dot(volts, amps) / self.rate
        events = [(k, e) for k, block in enumerate(blocks)
                  for e in getattr(block, "events", ()) if e.kind in ("source", "mode")]
        with self.lock:
            # A change of source may take several steps (a mode, then its source): it lies
            # at the latest of them, where the whole of it is in the output.
            for k, event in events:
                for change in self.changes:
                    if change["pending"] and change["device"] == k and \
                            change["channel"] == str(event.channel).lower() and \
                            event.index >= change["since"]:
                        index = int(event.index)
                        change["index"] = max(index, change["index"]) if change["placed"] \
                            else index
                        change["placed"] = True
            if self.wall_start is None:   # the clock time of sample 0, as the stream says
                start = getattr(self.stream, "start_time", None)
                self.wall_start = start.timestamp() if start is not None else \
                    time.time() - (blocks[0].index + len(blocks[0])) / self.rate
            for k, block in enumerate(blocks):
                self.dropped[k] += block.dropped
            self.latest = latest
            self.totals += sums
            self.samples = blocks[0].index + len(blocks[0])

    # --- requests ---

    def state(self) -> Dict[str, object]:
        with self.lock:
            recording = self.recorder.status() if self.recorder else self.last_record
            return {
                "config": self.config, "samples": self.samples, "dropped": list(self.dropped),
                "wall_start": self.wall_start, "start": min(h.start for h in self.histories),
                "raw_start": max(h.raw_start for h in self.histories),
                "latest": [[None if x is None else _finite(x) for x in row]
                           for row in self.latest],
                "accumulated": {"from": self.reset_at,
                                "seconds": (self.samples - self.reset_at) / self.rate,
                                "instruments": [{"aq": t[0], "ae": t[1], "bq": t[2],
                                                 "be": t[3]} for t in self.totals.tolist()]},
                "channels": [self.settings(inst) for inst in self.instruments],
                "changes": list(self.changes), "recording": recording,
                "finished": self.finished}

    @staticmethod
    def settings(inst) -> Dict[str, Dict[str, str]]:
        return {ch.name.lower(): {"mode": ch.mode.name, "source": ch.describe_source()}
                for ch in inst.channels}

    def control(self, request) -> Dict[str, object]:
        """{"channel": "a", "source": SIGNAL} with SIGNAL as --source takes it (and "device":
        the instrument's place in the run), or {"channel", "mode", "value"} as the mode and
        constant in volts or amperes."""
        if not isinstance(request, dict):
            raise ValueError("send an object with channel and source")
        device = request.get("device", 0)
        if isinstance(device, bool) or not isinstance(device, int) or \
                not 0 <= device < len(self.instruments):
            raise ValueError("device must be the instrument's place in the run, 0 to %d"
                             % (len(self.instruments) - 1))
        name = request.get("channel")
        if name not in ("a", "b"):
            raise ValueError("channel must be \"a\" or \"b\"")
        source = self._source(name, request)
        inst = self.instruments[device]
        with self.control_lock:
            # On the time axis at once, where the run is now; the stream's output events
            # later give the sample that carries it (`take`).
            change: Dict[str, Any] = {
                "index": self.samples, "since": self.samples, "device": device,
                "channel": name, "source": source_text(source), "pending": True,
                "placed": False}
            with self.lock:
                for older in self.changes:   # from now on the channel's events are this one's
                    if older["device"] == device and older["channel"] == name:
                        older["pending"] = False
                self.changes.append(change)
                del self.changes[:-CHANGES]
            try:
                apply_checked(inst, source)
            except BaseException:
                with self.lock:
                    self.changes = [c for c in self.changes if c is not change]
                raise
            settings = [self.settings(i) for i in self.instruments]
        return {"channels": settings[0], "instruments": settings}

    @staticmethod
    def _source(name: str, request: dict) -> values.Source:
        if "source" in request:
            text = request["source"]
            if not isinstance(text, str) or len(text) > 200:
                raise ValueError("source must be a text such as \"2.5V\" or "
                                 "\"square:0V:5V:1kHz:25%\"")
            return values.parse_source("%s=%s" % (name, text))
        mode = request.get("mode")
        if mode not in ("HI_Z", "SVMI", "SIMV"):
            raise ValueError("mode must be one of HI_Z, SVMI, SIMV")
        if mode == "HI_Z":
            return values.Source("ab".index(name), "hiz", "")
        value = request.get("value")
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ValueError("value must be a number (volts in SVMI, amperes in SIMV)")
        return values.Source("ab".index(name), "constant", "V" if mode == "SVMI" else "A",
                             value=float(value))

    def reset(self, request) -> Dict[str, object]:
        """Starts the charge and energy accumulators again at zero."""
        with self.lock:
            self.totals[:] = 0.0
            self.reset_at = self.samples
        return {"from": self.reset_at}

    def record(self, request) -> Dict[str, object]:
        """{"on": true} starts a recording, {"on": false} ends it."""
        if not isinstance(request, dict) or not isinstance(request.get("on"), bool):
            raise ValueError("send {\"on\": true} or {\"on\": false}")
        if self.record_dir is None:
            raise ValueError("start ivx live with --record-dir DIR to record")
        with self.control_lock:
            if request["on"] and self.recorder is None:
                try:
                    recorder = Recorder(self.record_dir, self.record_format, self.instruments,
                                        self.histories, self.rate,
                                        getattr(self.stream, "start_time", None))
                except (OSError, ImportError) as e:
                    raise ValueError("cannot record in %s: %s"
                                     % (self.record_dir, getattr(e, "strerror", None) or e)) \
                        from None
                with self.lock:
                    self.recorder = recorder
            elif not request["on"]:
                self._stop_recorder("stopped from the page")
        with self.lock:
            return {"recording": self.recorder.status() if self.recorder else self.last_record}

    def _stop_recorder(self, reason: str) -> None:
        if self.recorder is not None:
            status = self.recorder.stop(reason)
            with self.lock:
                self.recorder, self.last_record = None, status

    def stop_recording(self) -> None:
        """At the end of the run: the recording ends with it."""
        with self.control_lock:
            self._stop_recorder("the run ended")

    def export_csv(self, i0: int, i1: int, columns: int, most: int) -> str:
        """The samples from i0 to i1 as CSV (time, then each instrument's four values) where
        they are kept and at most MOST; else the plotted columns (time of each, then the
        minimum and maximum of each value)."""
        several = len(self.instruments) > 1
        names = []
        for inst in self.instruments:
            prefix = inst.serial + "_" if several else ""
            names.append([prefix + c for c in CSV_COLUMNS[1:]])
        kept = all(h.raw_start <= i0 for h in self.histories) and 0 < i1 - i0 <= most
        if kept:
            parts = [h.samples(i0, i1) for h in self.histories]
            n = min(len(v) for _, v in parts)
            table = np.column_stack([(i0 + np.arange(n)) / self.rate]
                                    + [v[:n].astype(np.float64) for _, v in parts])
            header = ["time_s"] + [c for cols in names for c in cols]
            line = "%.9g" + ",%.7g" * (table.shape[1] - 1)
        else:
            views = [h.view(i0, i1, columns)["values"] for h in self.histories]
            times = i0 + np.arange(columns) * (i1 - i0) / columns
            table = np.column_stack([times / self.rate] + [
                np.column_stack([v[:, k // 2 + 4 * (k % 2)] for k in range(8)]) for v in views])
            header = ["time_s"] + [c + s for cols in names for c in cols for s in
                                   ("_min", "_max")]
            line = "%.9g" + ",%.7g" * (table.shape[1] - 1)
        rows = (line % tuple(row) for row in table.tolist())
        return ",".join(header) + "\n" + "".join(r.replace("nan", "") + "\n" for r in rows)


def apply_checked(inst, source: values.Source) -> None:
    """Sets SOURCE on its channel as --source does; a source the channel refuses (out of range,
    too fast for the rate) leaves the channel as it was."""
    channel = inst.channels[source.channel]
    mode, saved = channel.mode, dict(channel._sources)
    try:
        apply_source(inst, source)
    except ValueError:
        channel._sources.clear()
        channel._sources.update(saved)
        channel.mode = mode
        raise


def run(args) -> int:
    import ivx
    if args.record_dir is not None and not os.path.isdir(args.record_dir):
        raise UsageError("--record-dir %s is not a directory" % args.record_dir)
    check_sources(args.source)
    with open_instruments(args) as instruments:
        rate = min(rate_for(inst, args.rate) for inst in instruments)
        for inst in instruments:
            for source in args.source:
                apply_source(inst, source)
        stream = ivx.stream(instruments, rate=rate, on_drop="ignore",
                            block_samples=max(16, int(rate / 50)))
        rate = stream.rate
        histories = [History(rate, args.history) for _ in instruments]
        panel = Panel(instruments, histories, rate, args.window, args.record_dir,
                      args.record_format, stream)
        for source in args.source:
            for k in range(len(instruments)):
                panel.changes.append({"index": 0, "device": k, "channel": "ab"[source.channel],
                                      "source": source_text(source), "since": 0,
                                      "pending": False, "placed": True})
        try:
            server = LiveServer(args.port, panel, secrets.token_urlsafe(18))
        except OSError as e:
            stream.close()
            raise UsageError("cannot serve on %s port %d: %s" % (HOST, args.port, e.strerror))
        stop = threading.Event()
        failure: list = []
        reader = threading.Thread(target=read_stream, name="ivx live reader",
                                  args=(stream, panel, stop, failure), daemon=True)
        web = threading.Thread(target=server.serve_forever, name="ivx live server",
                               kwargs={"poll_interval": 0.2}, daemon=True)
        reader.start()
        web.start()
        note("live", "%s at %g samples per second: open %s (Ctrl-C stops)"
             % (", ".join("%s %s" % (i.model, i.serial) for i in instruments), rate,
                server.url))
        sys.stderr.flush()
        try:
            while not stop.wait(0.2):
                pass
        except KeyboardInterrupt:
            pass
        finally:
            stop.set()
            reader.join(5.0)
            panel.stop_recording()
            with panel.lock:
                panel.finished = ("the stream has ended" if not failure
                                  else str(failure[0]))
            time.sleep(0.3)   # pages polling now learn why the run ended
            server.shutdown()
            server.server_close()
    if failure:
        return fail("live", str(failure[0]))
    return 0


def read_stream(stream, panel: Panel, stop: threading.Event, failure) -> None:
    """The reader thread: every block of the stream into the histories, until `stop`."""
    try:
        with stream:
            for blocks in stream:
                panel.take(blocks)
                if stop.is_set():
                    break
    except Exception as e:  # noqa: BLE001 - ends the live view with the reason
        failure.append(e)
    finally:
        stop.set()
