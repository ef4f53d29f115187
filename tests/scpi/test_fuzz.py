# The command parser and dispatcher under random and mutated command lines (hypothesis):
# no line raises, a line without "?" never gets a reply, each malformed unit leaves exactly
# one standard error entry and no reply, and a state machine of valid and invalid commands
# keeps the settings a client reads back. Runs in-process on a stand-in instrument, so that
# thousands of lines take seconds; prints its figures.
import atexit
import os
import shutil
import tempfile
import time
import unittest

import numpy as np
from hypothesis import HealthCheck, given, settings, strategies as st
from hypothesis.configuration import set_hypothesis_home_dir
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

from ivx.scpi import errors as scpi_errors
from ivx.scpi.backend import Reading, SweepResult
from ivx.scpi.session import Session
from ivx.scpi.smu import Smu
from ivx.scpi.syntax import split_units

# Hypothesis keeps its caches in a scratch directory, not in the source tree.
_home = tempfile.mkdtemp(prefix="ivx-scpi-fuzz-")
atexit.register(shutil.rmtree, _home, True)
set_hypothesis_home_dir(_home)

CORPUS = [line.rstrip("\n") for line in open(os.path.join(os.path.dirname(__file__),
                                                          "corpus.txt"))]
EXAMPLES = int(os.environ.get("IVX_FUZZ_EXAMPLES", "1500"))
FIGURES = {"lines": 0, "seconds": 0.0, "codes": set()}


class StandIn:
    """An instrument that answers at once: 1 kOhm loads on both channels."""

    model, serial, firmware = "WREN", "FUZZ-1", "2.06"
    has_current_limit = False

    def __init__(self):
        self.out = [None, None]

    def value_range(self, channel, function):
        return (0.0, 5.0) if function == "VOLTage" else (-0.2, 0.2)

    def aperture_range(self):
        return 1e-5, 10.0

    def set_output(self, channel, function, level):
        self.out[channel] = None if function is None else (function, level)

    def set_current_limit(self, amperes):
        return 200

    def off(self):
        self.out = [None, None]

    def _point(self, k):
        o = self.out[k]
        if o is None:
            return 0.0, 0.0
        return (o[1], o[1] / 1000.0) if o[0] == "VOLTage" else (o[1] * 1000.0, o[1])

    def measure(self, aperture):
        v, i = zip(*(self._point(k) for k in range(2)))
        return Reading(np.array(v), np.array(i), 0.0)

    def sweep(self, channel, function, values, settle, aperture, limit):
        n = len(values)
        v = np.zeros((2, n))
        i = np.zeros((2, n))
        for k, x in enumerate(values):
            self.out[channel] = (function, x)
            r = self.measure(aperture)
            v[:, k], i[:, k] = r.voltage, r.current
        return SweepResult(np.array(values), v, i, np.zeros(n, bool), np.arange(n) * 1.0,
                           None)


def session():
    return Session(Smu(StandIn()), "fuzz")


def drain(s):
    out = []
    while len(s.errors):
        out.append(s.errors.pop())
    return out


def run(s, line):
    t = time.perf_counter()
    reply = s.execute(line)
    FIGURES["seconds"] += time.perf_counter() - t
    FIGURES["lines"] += 1
    entries = drain(s)
    FIGURES["codes"].update(c for c, _ in entries)
    return reply, entries


PIECES = st.sampled_from(["SOUR", "SOURce", "VOLT", "CURR", "LEV", "OUTP", "MEAS", "SENS",
                          "PROT", "FORM", "ELEM", "TRAC", "DATA", "SYST", "ERR", "*IDN",
                          "*RST", "MAX", "MIN", "DEF", "ON", "OFF", "2", "3", "0", "1.5",
                          "E", "e-3", "mV", "MA", "V", "A", ":", ";", ",", "?", " ", "'",
                          '"', "(", ")", "@", "#", "#H1F", "*", "\t", "-", "+", ".", "9" * 40])
LINES = st.lists(PIECES | st.text(max_size=4), max_size=25).map("".join)


def mutate(line, data):
    """`line` with a few characters inserted, removed or replaced (never ";" or a line end,
    so that it stays one unit)."""
    chars = list(line)
    alphabet = st.characters(min_codepoint=0, max_codepoint=255,
                             blacklist_characters=";\n")
    for _ in range(data.draw(st.integers(1, 3))):
        op = data.draw(st.sampled_from(("insert", "delete", "replace")))
        k = data.draw(st.integers(0, max(len(chars) - 1, 0)))
        if op == "insert":
            chars.insert(k, data.draw(alphabet))
        elif chars and op == "delete":
            del chars[k]
        elif chars:
            chars[k] = data.draw(alphabet)
    return "".join(chars)


class Lines(unittest.TestCase):

    @classmethod
    def tearDownClass(cls):
        n, secs = FIGURES["lines"], FIGURES["seconds"]
        print("\nfuzz figures: %d lines in %.2f s (%.0f lines/s); error codes seen: %s"
              % (n, secs, n / secs if secs else 0, sorted(FIGURES["codes"])))

    @settings(max_examples=EXAMPLES, deadline=None, database=None,
              suppress_health_check=[HealthCheck.too_slow])
    @given(LINES)
    def test_random_lines(self, line):
        s = session()
        reply, entries = run(s, line)
        if "?" not in line:
            self.assertEqual(reply, b"")
        for code, text in entries:
            self.assertIn(code, scpi_errors.MESSAGES)
            self.assertTrue(text.startswith(scpi_errors.MESSAGES[code]))
        self.assertLessEqual(len(entries), scpi_errors.QUEUE_LENGTH)

    @settings(max_examples=EXAMPLES, deadline=None, database=None,
              suppress_health_check=[HealthCheck.too_slow])
    @given(st.sampled_from([c for c in CORPUS if ";" not in c]), st.data())
    def test_mutated_corpus_lines(self, seed, data):
        line = mutate(seed, data)
        units = split_units(line)
        s = session()
        reply, entries = run(s, line)
        if len(units) != 1:
            return
        # One unit: an error entry and no reply, or a reply only for a query.
        if entries:
            self.assertEqual(len(entries), 1, (line, entries))
            self.assertEqual(reply, b"", (line, entries))
            self.assertIn(entries[0][0], scpi_errors.MESSAGES)
        elif "?" not in line:
            self.assertEqual(reply, b"")

    def test_corpus_is_valid(self):
        s = session()
        for line in CORPUS:
            with self.subTest(line=line):
                reply, entries = run(s, line)
                if line == "FETC?":
                    continue
                self.assertEqual(entries, [], line)
                self.assertEqual(bool(reply), "?" in line, line)


class Settings(RuleBasedStateMachine):
    """Valid settings are read back as set; invalid ones leave an error and change
    nothing."""

    def __init__(self):
        super().__init__()
        self.s = session()
        self.model = {1: {"VOLT": 0.0, "CURR": 0.0, "OUTP": "0"},
                      2: {"VOLT": 0.0, "CURR": 0.0, "OUTP": "0"}}

    @rule(ch=st.sampled_from([1, 2]), f=st.sampled_from(["VOLT", "CURR"]),
          value=st.floats(-0.3, 6.0, allow_nan=False))
    def set_level(self, ch, f, value):
        lo, hi = (0.0, 5.0) if f == "VOLT" else (-0.2, 0.2)
        _, entries = run(self.s, "SOUR%d:%s %r" % (ch, f, value))
        if lo <= value <= hi:
            assert entries == [], entries
            self.model[ch][f] = value
        else:
            assert [c for c, _ in entries] == [-222], entries

    @rule(ch=st.sampled_from([1, 2]), on=st.booleans())
    def output(self, ch, on):
        _, entries = run(self.s, "OUTP%d %s" % (ch, "ON" if on else "OFF"))
        assert entries == []
        self.model[ch]["OUTP"] = "1" if on else "0"

    @rule(line=LINES)
    def junk(self, line):
        if "?" not in line:
            run(self.s, line)
            self.model_after_junk()

    def model_after_junk(self):
        # Junk may hold valid commands (a *RST, an OUTP): read back what they did.
        for ch in (1, 2):
            for f in ("VOLT", "CURR"):
                self.model[ch][f] = float(self.s.execute("SOUR%d:%s?" % (ch, f)))
            self.model[ch]["OUTP"] = self.s.execute("OUTP%d?" % ch).decode().strip()
        drain(self.s)

    @rule()
    def reset(self):
        run(self.s, "*RST")
        for ch in (1, 2):
            self.model[ch] = {"VOLT": 0.0, "CURR": 0.0, "OUTP": "0"}

    @invariant()
    def reads_back(self):
        for ch in (1, 2):
            for f in ("VOLT", "CURR"):
                got = float(self.s.execute("SOUR%d:%s?" % (ch, f)))
                assert abs(got - self.model[ch][f]) <= 1e-6 * max(1, abs(got)), (ch, f, got)
            assert self.s.execute("OUTP%d?" % ch).decode().strip() == self.model[ch]["OUTP"]
        assert len(self.s.errors) <= scpi_errors.QUEUE_LENGTH


Settings.TestCase.settings = settings(max_examples=max(EXAMPLES // 10, 20),
                                      stateful_step_count=30, deadline=None,
                                      database=None)
StateMachine = Settings.TestCase

if __name__ == "__main__":
    unittest.main()
