# Random calls into libpyivx (Python 3, hypothesis): sequences of every module function with
# arguments of every type and size, on two virtual instruments, including streams left open,
# captures over them, captures too long to wait for (ended by Ctrl-C) and rescans. Each call must
# return what it promises or raise one of the exceptions the module raises for bad input; the
# process must neither crash nor hang. Runs for IVX_PYFUZZ_SECONDS (default 30) in the test
# suite; longer on demand, e.g.
#   IVX_PYFUZZ_SECONDS=3600 ctest --test-dir build -R py3_fuzz_arguments --timeout 4000 -V
# A case that once failed stays in tests/binding/test_*.py as a plain test of its own.
import faulthandler
import os
import signal
import sys
import threading
import time
import unittest

try:
    from hypothesis import HealthCheck, settings, strategies as st
    from hypothesis.stateful import RuleBasedStateMachine, initialize, rule, run_state_machine_as_test
except ImportError:
    sys.exit("fuzz_arguments: hypothesis is missing (scripts/setup.sh --tests installs python3-hypothesis)")

import libpyivx as ivx
from ivxtest import add, new_serial, setup, sim

SECONDS = float(os.environ.get("IVX_PYFUZZ_SECONDS", "30"))
# What a call may raise for arguments it refuses or a request the instrument refuses.
REFUSALS = (TypeError, ValueError, OverflowError, MemoryError, IOError, RuntimeError)
# A capture still running after this long is interrupted, as Ctrl-C would.
CAPTURE_PATIENCE = 1.0
# The whole run, hung or not, ends with every thread's traceback after this long.
WATCHDOG = SECONDS + 120

MODELS = ["wren load_a=1000 load_b=100@2", "heron load_a=1000"]
serials = [new_serial() for _ in MODELS]
outcomes = {}  # (function, "returned" or the exception's name) -> count


def often(usual, rest, times=3):
    """The values a parameter takes `times` times as often as anything else: a call reaches the
    instrument only when all its arguments are of the right type."""
    return st.integers(0, times).flatmap(lambda k: usual if k < times else rest)


def ints():
    """Integers, most of them small, some at and beyond the edges of C's int and long."""
    edges = [2 ** 31 - 1, -2 ** 31, 2 ** 31, -2 ** 31 - 1, 2 ** 32, 2 ** 63 - 1, 2 ** 63,
             -2 ** 63 - 1, 2 ** 64]
    return st.one_of(st.integers(-4, 4), st.integers(-4, 4), st.sampled_from(edges),
                     st.integers(-2 ** 70, 2 ** 70))


def anything():
    return st.one_of(st.none(), st.booleans(), ints(), st.floats(), st.text(max_size=8),
                     st.binary(max_size=8), st.lists(st.floats(), max_size=3))


def numbers():
    """An int parameter's argument: mostly an integer, sometimes anything."""
    return often(ints(), st.one_of(st.floats(), anything()))


def serial_args():
    return often(st.sampled_from(serials),
                 st.one_of(st.text(max_size=40), anything(),
                           st.sampled_from(["", "X" * 31, "\x00" * 31, "a\x00" + "b" * 29])))


def channels():
    return often(st.sampled_from([0, 1]), numbers())


def values():
    return often(st.floats(-10, 10), st.one_of(st.floats(), numbers()))


class Floats(object):
    """A sequence whose length and items are whatever the strategy drew."""

    def __init__(self, n, item):
        self.n, self.item = n, item

    def __len__(self):
        return self.n

    def __getitem__(self, k):
        if isinstance(self.item, Exception):
            raise self.item
        return self.item


def buffers():
    return often(st.one_of(st.lists(st.floats(-10, 10), max_size=100),
                           st.tuples(st.floats(-10, 10), st.floats(-10, 10))),
                 st.one_of(
                     st.lists(st.floats(), max_size=20),
                     st.lists(st.one_of(st.floats(), anything()), max_size=5),
                     # Lengths no memory holds (an array of 2**31 values could be had, and
                     # then filled item by item for minutes).
                     st.builds(Floats, st.sampled_from([0, 3, 2 ** 36, 2 ** 40, 2 ** 61, 2 ** 62,
                                                        2 ** 63 - 1]),
                               st.sampled_from([1.0, float("nan"), 3, IndexError(0), KeyError(0)])),
                     anything()),
                 times=2)


def capture_counts():
    return often(st.integers(-3, 3000), numbers(), times=2)


class Interrupter(object):
    """Sends SIGINT every 0.1 s from CAPTURE_PATIENCE on until the call it guards returns: the
    module ends an interrupted capture with KeyboardInterrupt whatever the handler does, and a
    signal the script's code takes before the capture waits is followed by another one."""

    def __enter__(self):
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.daemon = True
        self.thread.start()
        return self

    def run(self):
        if self.done.wait(CAPTURE_PATIENCE):
            return
        while not self.done.is_set():
            os.kill(os.getpid(), signal.SIGINT)
            self.done.wait(0.1)

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        return False


class Calls(RuleBasedStateMachine):
    def __init__(self):
        RuleBasedStateMachine.__init__(self)
        self.it = None

    @initialize()
    def listed(self):
        ivx.get_dev_info()

    def call(self, fn, *args, **kw):
        refusals = REFUSALS + ((KeyboardInterrupt,) if kw.get("interruptible") else ())
        try:
            r = fn(*args)
            outcome = "returned"
            return r
        except refusals as e:
            outcome = type(e).__name__
            return None
        finally:
            key = (fn.__name__, outcome)
            outcomes[key] = outcomes.get(key, 0) + 1

    def teardown(self):
        self.it = None
        ivx.cleanup()

    @rule(args=st.lists(anything(), max_size=3))
    def rescan(self, args):
        self.it = None if len(args) == 2 else self.it  # a rescan with an iterator left open too
        self.assertIn(ivx.setup(*args), (True, False))
        ivx.get_dev_info()

    @rule(args=st.lists(anything(), max_size=2))
    def listing(self, args):
        listing = ivx.get_dev_info(*args)
        assert isinstance(listing, list), listing

    @rule(serial=serial_args(), chan=channels(), mode=often(st.integers(0, 3), numbers()))
    def set_mode(self, serial, chan, mode):
        assert self.call(ivx.set_mode, serial, chan, mode) is None

    @rule(serial=serial_args(), chan=channels(), mode=often(st.integers(0, 3), numbers()), val=values())
    def set_output_constant(self, serial, chan, mode, val):
        assert self.call(ivx.set_output_constant, serial, chan, mode, val) is None

    @rule(serial=serial_args(), chan=channels(), mode=often(st.integers(0, 3), numbers()),
          wave=often(st.integers(0, 6), numbers()),
          v1=values(), v2=values(), period=values(), phase=values(), duty=values())
    def set_output_wave(self, serial, chan, mode, wave, v1, v2, period, phase, duty):
        assert self.call(ivx.set_output_wave, serial, chan, mode, wave, v1, v2, period, phase, duty) is None

    @rule(buf=buffers(), serial=serial_args(), chan=channels(), mode=often(st.sampled_from([0, 1]), numbers()),
          repeat=numbers())
    def set_output_buffer(self, buf, serial, chan, mode, repeat):
        assert self.call(ivx.set_output_buffer, buf, serial, chan, mode, repeat) is None

    @rule(serial=serial_args(), chan=channels(), n=capture_counts())
    def get_inputs(self, serial, chan, n):
        with Interrupter():
            got = self.call(ivx.get_inputs, serial, chan, n, interruptible=True)
        if got is not None:
            assert len(got) == n and all(len(s) == 2 for s in got), (n, len(got))

    @rule(serial=serial_args(), n=capture_counts())
    def get_all_inputs(self, serial, n):
        with Interrupter():
            got = self.call(ivx.get_all_inputs, serial, n, interruptible=True)
        if got is not None:
            assert [len(c) for c in got] == [n, n], (n, [len(c) for c in got])

    @rule(serial=serial_args(), take=st.integers(0, 3000), keep=st.booleans())
    def stream(self, serial, take, keep):
        it = self.call(ivx.iterate_inputs, serial)
        if it is None:
            return
        for _ in range(take):
            try:
                (av, ai), (bv, bi) = next(it)
            except (StopIteration, IOError):
                break
        self.it = it if keep else None

    @rule(take=st.integers(1, 500))
    def take_from_open_stream(self, take):
        if self.it is None:
            return
        for _ in range(take):
            try:
                next(self.it)
            except (StopIteration, IOError):
                break

    @rule(serial=serial_args(), req_type=numbers(), req=numbers(), value=numbers(), index=numbers(),
          data=often(st.one_of(st.builds(bytearray, st.binary(max_size=70)), st.binary(max_size=70),
                               st.sampled_from(["0", b"0"])),
                     st.one_of(st.sampled_from(["", "x", bytearray()]), anything())),
          length=often(st.integers(0, 80), numbers()),
          timeout=often(st.integers(0, 200), numbers()))
    def ctrl_transfer(self, serial, req_type, req, value, index, data, length, timeout):
        self.control(serial, req_type, req, value, index, data, length, timeout)

    @rule(serial=st.sampled_from(serials), req_type=st.sampled_from([0xC0, 0x40, 0x80, 0x00, 0xC1, 0xFF]),
          req=st.sampled_from([0x00, 0x77, 0xCC, 0xEE, 0x6F, 0x100]), value=ints(), index=ints(),
          length=st.integers(0, 0x10005), extra=st.integers(0, 3), writable=st.booleans(),
          timeout=st.integers(0, 200))
    def well_formed_ctrl_transfer(self, serial, req_type, req, value, index, length, extra,
                                  writable, timeout):
        # Arguments of the right types and a data stage as long as wLength asks for, or a
        # little longer: the calls that reach the instrument.
        size = length + extra if length <= 80 else length
        data = bytearray(size) if writable else bytes(size)
        self.control(serial, req_type, req, value, index, data, length, timeout)

    def control(self, serial, req_type, req, value, index, data, length, timeout):
        # Requests that start a stream or reset the instrument are the instrument's business;
        # the calls here keep to the identity requests, the frame counter and unknown ones.
        if isinstance(req, int) and (req & 0xFF) not in (0x00, 0x77, 0xCC, 0xEE, 0x6F):
            req = 0x77
        r = self.call(ivx.ctrl_transfer, serial, req_type, req, value, index, data, length, timeout)
        assert r is None or (isinstance(r, int) and r >= 0), r

    @rule()
    def cleanup(self):
        assert ivx.cleanup() == 0

    def assertIn(self, x, choices):
        assert x in choices, x


class ArgumentFuzz(unittest.TestCase):
    def test_random_calls(self):
        faulthandler.enable()
        faulthandler.dump_traceback_later(WATCHDOG, exit=True)
        # SIGINT only ends captures here (see Interrupter); the script itself carries on.
        signal.signal(signal.SIGINT, lambda *_: None)
        sim.ivxsim_set_speedup(20)
        for model, serial in zip(MODELS, serials):
            add("%s serial=%s" % (model, serial))
        self.assertTrue(setup())
        runs = 0
        start = time.time()
        # Each round begins with hypothesis's simplest cases: rounds of many examples.
        while time.time() - start < SECONDS:
            run_state_machine_as_test(Calls, settings=settings(
                max_examples=100, stateful_step_count=25, deadline=None, database=None,
                suppress_health_check=list(HealthCheck)))
            runs += 1
        faulthandler.cancel_dump_traceback_later()
        sys.stderr.write("fuzz_arguments: %d rounds of random calls in %.0f s\n"
                         % (runs, time.time() - start))
        for (name, outcome), n in sorted(outcomes.items()):
            sys.stderr.write("  %-20s %-16s %d\n" % (name, outcome, n))


if __name__ == "__main__":
    unittest.main()
