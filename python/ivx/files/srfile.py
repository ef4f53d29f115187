# sigrok session files (.sr): a zip of `version`, `metadata` (an ini text naming the analog
# channels and the sample rate) and one member per chunk of each channel's float32 values,
# which sigrok-cli and PulseView read. Channels are named for what they are (A_V, A_I, B_V,
# B_I; averaged files add A_V_min, A_V_max, ...; several instruments prefix I1_, I2_, ...);
# the full metadata rides along in ivx-metadata.json. Values wait in memory for the next
# flush (a few seconds of them), which writes them and a complete archive.
from __future__ import annotations

import configparser
import json
import zipfile
from typing import Dict, List

import numpy as np

from .metadata import QUANTITIES, columns, plain, sample_index
from .writer import Writer
from .zipwriter import GrowingZip

META_NAME = "ivx-metadata.json"
# Values held before a flush is due whatever the time: 16 MiB of float32.
PENDING_LIMIT = 1 << 22


def channel_names(average: int, k: int, count: int) -> List[str]:
    """A_V, A_I, B_V, B_I (then _min and _max of each for averaged values)."""
    names = []
    for name in columns(average):
        channel, quantity, _, *which = name.split("_")
        short = channel.upper() + ("_V" if quantity == "voltage" else "_I")
        names.append(("I%d_" % (k + 1) if count > 1 else "") + short +
                     "".join("_" + w for w in which))
    return names


def rate_text(rate: float) -> str:
    """The sample rate as sigrok's ini takes it: whole hertz, at least 1."""
    return "%d Hz" % max(1, int(round(rate)))


class SrWriter(Writer):
    def _begin(self) -> None:
        self.out = open(self.path, "w+b")
        self.zip = GrowingZip(self.out)
        self.zip.add("version", b"2")
        count = len(self.metadata)
        self.channels: List[List[str]] = [channel_names(self.average, k, count)
                                          for k in range(count)]
        self.pending: List[List[List[np.ndarray]]] = [[[] for _ in names]
                                                      for names in self.channels]
        self.held = 0
        self.chunk = 0
        self._sync()

    def _write(self, k, first, data, minimum, maximum) -> None:
        parts = [data] + ([minimum, maximum] if self.average > 1 else [])
        slots = self.pending[k]
        for p, part in enumerate(parts):
            for q, (_, ch, quantity, _) in enumerate(QUANTITIES):
                slots[4 * p + q].append(np.ascontiguousarray(part[:, ch, quantity], "<f4"))
        self.held += len(data) * len(slots)
        if self.held >= PENDING_LIMIT:
            self.flush()

    def _ini(self) -> bytes:
        names = [n for names in self.channels for n in names]
        lines = ["[global]", "sigrok version=0.5.2", "", "[device 1]",
                 "samplerate=%s" % rate_text(float(self.metadata[0]["rate"])),
                 "total analog=%d" % len(names)]
        lines += ["analog%d=%s" % (i + 1, n) for i, n in enumerate(names)]
        return ("\n".join(lines) + "\n").encode()

    def _sync(self) -> None:
        if self.held:
            self.chunk += 1
            number = 0
            for slots in self.pending:
                for slot in slots:
                    number += 1
                    values = np.concatenate(slot) if slot else np.empty(0, "<f4")
                    self.zip.add("analog-1-%d-%d" % (number, self.chunk), values.tobytes())
                    slot.clear()
            self.held = 0
        self.zip.close_step(self._tail())

    def _tail(self):
        return [("metadata", self._ini()),
                (META_NAME, json.dumps(plain(self.metadata), indent=1).encode())]

    def _finish(self) -> None:
        try:
            self._sync()
        finally:
            self.out.close()

    def _abandon(self) -> None:
        # The archive of the last flush, whose room is still there, now with the end.
        try:
            self.zip.roll_back(self._tail())
        except OSError:
            pass
        try:
            self.out.close()
        except OSError:
            pass


def read(path: str) -> List[Dict]:
    with zipfile.ZipFile(path) as z:
        ini = configparser.ConfigParser(interpolation=None)
        ini.read_string(z.read("metadata").decode())
        device = ini["device 1"]
        names = [device["analog%d" % (i + 1)] for i in range(int(device["total analog"]))]
        if META_NAME not in z.namelist():
            raise ValueError("a session file of another program (no %s)" % META_NAME)
        metas = json.loads(z.read(META_NAME))
        members = set(z.namelist())
        values: List[np.ndarray] = []
        for i in range(len(names)):
            chunks = []
            c = 1
            while "analog-1-%d-%d" % (i + 1, c) in members:
                chunks.append(np.frombuffer(z.read("analog-1-%d-%d" % (i + 1, c)), "<f4"))
                c += 1
            values.append(np.concatenate(chunks) if chunks else np.empty(0, "<f4"))
    out = []
    at = 0
    for meta in metas:
        average = int(meta.get("average", 1) or 1)
        width = len(columns(average))
        cols = values[at:at + width]
        at += width
        n = min(len(c) for c in cols)
        flat = np.stack([c[:n] for c in cols], axis=1)
        first = int(meta.get("first_index", 0) or 0)
        entry = {"metadata": meta, "index": sample_index(first, n, meta.get("drops") or []),
                 "data": flat[:, 0:4].reshape(n, 2, 2).copy()}
        if average > 1:
            entry["minimum"] = flat[:, 4:8].reshape(n, 2, 2).copy()
            entry["maximum"] = flat[:, 8:12].reshape(n, 2, 2).copy()
        out.append(entry)
    return out



def read_metadata(path: str) -> List[Dict]:
    with zipfile.ZipFile(path) as z:
        return json.loads(z.read(META_NAME))
