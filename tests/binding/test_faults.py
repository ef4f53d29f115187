# The fault matrix of docs/fault-matrix.md from a script's side: every fault the virtual bus
# injects, on a WREN and on a HERON, during a capture, during a stream, during a capture with
# both in the run set, and at the interpreter's exit. Each case ends within its bound with one
# report (one exception, one "error condition at" line), and the next capture works.
import os
import subprocess
import sys
import tempfile
import time
import unittest

import libpyivx as ivx
from ivxtest import BusTest, add, fault, new_serial, setup, sim

# (fault, words for the virtual bus); each counts from the moment it is set.
FAULTS = [
    ("stall", "status=3,STALL"),
    ("time-out", "status=3,TIMED_OUT"),
    ("refused submission", "refuse_submit=3"),
    ("unrequested cancel", "status=3,CANCELLED"),
    ("departure", "depart_after=3"),
    ("silence", "silent"),
]
CAPTURE_FAILED = ("capture failed: the run ended before every sample was measured",
                  "capture did not complete: the instrument stopped answering or left the bus")
STREAM_FAILED = "stream failed: the instrument reported an error or left the bus"
MODELS = {"WREN": "wren load_a=1000 load_b=1000", "HERON": "heron"}


class StandardError2(object):
    """Collects what the library writes to the standard error stream (file descriptor 2)."""

    def __enter__(self):
        sys.stderr.flush()
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        sys.stderr.flush()
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode("ascii", "replace")
        self.file.close()
        return False

    def count(self, part):
        return sum(1 for line in self.text.splitlines() if part in line)


class FaultTest(BusTest):
    devices = []

    def instrument(self, model):
        """A fresh instrument of the model, alone in a rescanned run set with channel A forcing
        1 V; returns its serial number and virtual-bus id."""
        serial = new_serial()
        dev_id = add("%s serial=%s" % (MODELS[model], serial))
        self.ids.append(dev_id)
        setup()
        ivx.get_dev_info()
        ivx.set_mode(serial, 0, 1)
        ivx.set_output_constant(serial, 0, 1, 1.0)
        return serial, dev_id

    def leave(self, dev_id, departed):
        """Takes the instrument off the bus (unless it left) and checks that the listing no
        longer shows it."""
        if not departed:
            fault(dev_id, "clear")
            sim.ivxsim_remove(dev_id)
        self.ids.remove(dev_id)
        setup()
        self.assertEqual(ivx.get_dev_info(), [])

    def assertNextCaptureWorks(self, serial, what):
        ivx.set_mode(serial, 0, 1)
        ivx.set_output_constant(serial, 0, 1, 2.0)
        got = ivx.get_inputs(serial, 0, 3000)
        self.assertEqual(len(got), 3000, what)
        self.assertTrue(abs(got[-1][0] - 2.0) < 0.02, (what, got[-1]))


class Capture(FaultTest):
    def test_every_fault_fails_the_capture_once_and_the_next_one_works(self):
        for model in sorted(MODELS):
            for name, words in FAULTS:
                what = "%s: %s" % (model, name)
                serial, dev_id = self.instrument(model)
                fault(dev_id, words)
                start = time.time()
                with StandardError2() as err:
                    with self.assertRaises(IOError) as cm:
                        ivx.get_inputs(serial, 0, 100000)
                self.assertLess(time.time() - start, 8.0, what)
                self.assertIn(str(cm.exception), CAPTURE_FAILED, what)
                self.assertEqual(err.count("error condition at "), 1, (what, err.text))
                departed = name == "departure"
                if not departed:
                    fault(dev_id, "clear")
                    self.assertNextCaptureWorks(serial, what)
                self.leave(dev_id, departed)

    def test_dropped_packets_warn_and_the_capture_keeps_every_sample(self):
        serial, dev_id = self.instrument("HERON")
        fault(dev_id, "drop=5")
        with StandardError2() as err:
            got = ivx.get_inputs(serial, 0, 20000)
        self.assertEqual(len(got), 20000)
        self.assertEqual(err.count("Warning: dropped packet"), 1, err.text)
        self.assertEqual(err.count("error condition at "), 0, err.text)
        self.leave(dev_id, False)


class Stream(FaultTest):
    def test_every_fault_raises_once_after_the_items_and_the_next_stream_works(self):
        for model in sorted(MODELS):
            for name, words in FAULTS:
                what = "%s: %s" % (model, name)
                serial, dev_id = self.instrument(model)
                it = ivx.iterate_inputs(serial)
                next(it)
                with StandardError2() as err:
                    fault(dev_id, words)
                    start = time.time()
                    n = 0
                    with self.assertRaises(IOError) as cm:
                        for _ in it:
                            n += 1
                            self.assertLess(n, 10 ** 6, what)
                    self.assertRaises(StopIteration, next, it)
                self.assertLess(time.time() - start, 15.0, what)
                self.assertEqual(str(cm.exception), STREAM_FAILED, what)
                self.assertEqual(err.count("error condition at "), 1, (what, err.text))
                del it
                departed = name == "departure"
                if not departed:
                    fault(dev_id, "clear")
                    ivx.set_mode(serial, 0, 1)  # the failed run ended with the outputs off
                    it = ivx.iterate_inputs(serial)
                    v = next(it)[0][0]
                    del it
                    self.assertTrue(abs(v - 1.0) < 0.02, (what, v))
                self.leave(dev_id, departed)

    def test_dropped_packets_warn_and_the_stream_goes_on(self):
        serial, dev_id = self.instrument("HERON")
        it = ivx.iterate_inputs(serial)
        next(it)
        with StandardError2() as err:
            # The 5000th packet of the stream, some 60000 samples from now.
            fault(dev_id, "drop=5000")
            start = time.time()
            while time.time() - start < 0.5:
                next(it)
        del it
        self.assertEqual(err.count("Warning: dropped packet"), 1, err.text)
        self.assertEqual(err.count("error condition at "), 0, err.text)
        self.leave(dev_id, False)


class TwoInstruments(FaultTest):
    """A WREN and a HERON in the run set: every capture runs both, so a fault on either ends
    the run of the other too. The capture on the other fails, unless it had measured all its
    samples by then; the fault is reported once either way. Once the fault is gone (or the
    faulty one has left and the bus was rescanned) captures on the other work again."""

    def test_a_fault_on_one_ends_the_run_of_both_with_one_report(self):
        for faulty in sorted(MODELS):
            for name, words in FAULTS:
                what = "fault on the %s: %s" % (faulty, name)
                wren, heron = new_serial(), new_serial()
                ids = {"WREN": add("%s serial=%s" % (MODELS["WREN"], wren)),
                       "HERON": add("%s serial=%s" % (MODELS["HERON"], heron))}
                self.ids.extend(ids.values())
                setup()
                listing = ivx.get_dev_info()
                self.assertEqual(len(listing), 2, (what, [s for s, _ in listing], wren, heron))
                other = heron if faulty == "WREN" else wren
                fault(ids[faulty], words)
                start = time.time()
                with StandardError2() as err:
                    try:
                        outcome = "measured %d" % len(ivx.get_inputs(other, 0, 100000))
                    except IOError as e:
                        outcome = str(e)
                self.assertLess(time.time() - start, 8.0, what)
                self.assertIn(outcome, CAPTURE_FAILED + ("measured 100000",), what)
                self.assertEqual(err.count("error condition at "), 1, (what, err.text))
                departed = name == "departure"
                if departed:
                    self.ids.remove(ids[faulty])
                    setup()
                    self.assertEqual([s for s, _ in ivx.get_dev_info()], [other], what)
                else:
                    fault(ids[faulty], "clear")
                self.assertNextCaptureWorks(other, what)
                for model, dev_id in ids.items():
                    if dev_id in self.ids:
                        fault(dev_id, "clear")
                        sim.ivxsim_remove(dev_id)
                        self.ids.remove(dev_id)
                setup()
                self.assertEqual(ivx.get_dev_info(), [], what)


# Streams, or captures on a daemon thread, while the fault strikes; then the interpreter
# leaves.
EXIT_SCRIPT = r"""
import sys, threading, time, ctypes
import libpyivx as ivx
sim = ctypes.CDLL("libusb-1.0.so.0")
sim.ivxsim_fault.argtypes = [ctypes.c_int, ctypes.c_char_p]
ivx.setup()
serial = ivx.get_dev_info()[0][0]
ivx.set_mode(serial, 0, 1)
how, words = sys.argv[1], sys.argv[2]
if how == "stream":
    it = ivx.iterate_inputs(serial)
    next(it)
    sim.ivxsim_fault(1, words.encode("ascii"))
    try:
        for _ in range(3000):
            next(it)
    except (IOError, StopIteration):
        pass
else:
    begun = []
    def work():
        while True:
            begun.append(1)
            try:
                ivx.get_inputs(serial, 0, 20000)
            except IOError:
                pass
    t = threading.Thread(target=work)
    t.daemon = True
    t.start()
    # The fault strikes once the thread's captures are under way: the instrument streams.
    sim.ivxsim_counter.argtypes = [ctypes.c_int, ctypes.c_char_p]
    sim.ivxsim_counter.restype = ctypes.c_long
    deadline = time.time() + 20
    while not (begun and sim.ivxsim_counter(1, b"in_samples") > 0):
        if time.time() > deadline:
            sys.exit("the captures did not get under way")
        time.sleep(0.005)
    sim.ivxsim_fault(1, words.encode("ascii"))
    time.sleep(0.2)  # the captures run into the fault for a while
print("leaving")
"""


class InterpreterExit(unittest.TestCase):
    def test_leaving_while_a_fault_strikes_exits_cleanly(self):
        runs = []
        for model in sorted(MODELS):
            env = dict(os.environ)
            env["IVXSIM_DEVICES"] = "%s serial=%s" % (MODELS[model], new_serial())
            env["IVXSIM_SPEEDUP"] = "20"
            for how in ("stream", "capture"):
                for name, words in FAULTS + [("dropped packets", "drop=2")]:
                    if name == "dropped packets" and model != "HERON":
                        continue
                    runs.append(("%s %s: %s" % (model, how, name), time.time(), subprocess.Popen(
                        [sys.executable, "-c", EXIT_SCRIPT, how, words], env=env,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
        failed = []
        for what, start, p in runs:
            out, err = p.communicate()
            if p.returncode != 0 or b"leaving" not in out.splitlines() or b"terminate" in err:
                failed.append((what, p.returncode, err[-300:]))
            self.assertLess(time.time() - start, 30.0, what)
        self.assertEqual(failed, [])


if __name__ == "__main__":
    unittest.main()
