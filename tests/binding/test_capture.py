# Captures on a virtual WREN with 1 kOhm loads: their size and order, captures longer than
# one second, counts of zero and below, instruments that leave or stop answering mid-capture,
# Ctrl-C, and captures from several Python threads.
import threading
import time

import libpyivx as ivx
from ivxtest import (BusTest, V_STEP, counter, ctrl_log, fault, interrupt_main, later, near,
                     once, resident_bytes, sim, wait_for)

R = 1000.0
PATTERN = [0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5]


class RealTime(BusTest):
    speedup = 1

    def streaming(self):
        """Whether the capture under way has had samples from the instrument."""
        return counter(self.dev, "in_samples") > 0

    def assertPattern(self, samples, n):
        self.assertEqual(len(samples), n)
        for k, (v, i) in enumerate(samples):
            expected = PATTERN[k % len(PATTERN)]
            if not (near(v, expected, 2 * V_STEP) and near(i, expected / R, 2e-5)):
                self.fail("sample %d of %d is (%r, %r), expected %r" % (k, n, v, i, expected))

    def test_every_sample_is_measured(self):
        # 250000 samples take 2.5 s: far beyond the one-second end-of-run wait.
        for n in (1000, 100000, 250000):
            ivx.set_mode(self.serial, 0, 1)
            ivx.set_output_buffer(PATTERN, self.serial, 0, 0, 1)
            self.assertPattern(ivx.get_inputs(self.serial, 0, n), n)

    def test_all_channels_longer_than_one_second(self):
        ivx.set_mode(self.serial, 0, 1)
        ivx.set_mode(self.serial, 1, 1)
        ivx.set_output_buffer(PATTERN, self.serial, 0, 0, 1)
        ivx.set_output_constant(self.serial, 1, 1, 4.0)
        a, b = ivx.get_all_inputs(self.serial, 150000)
        self.assertPattern(a, 150000)
        self.assertAllNear(b, 150000, 4.0, 4.0 / R)

    def test_departure_mid_capture(self):
        ivx.set_mode(self.serial, 0, 1)
        t = once(self.streaming, sim.ivxsim_remove, self.dev)
        start = time.time()
        with self.assertRaises(IOError) as cm:
            ivx.get_inputs(self.serial, 0, 500000)
        t.join()
        self.assertLess(time.time() - start, 3.0)
        self.assertIn("capture", str(cm.exception))

    def test_silent_instrument_times_out_and_the_next_capture_is_sound(self):
        self.svmi(0, 1.0)
        t = once(self.streaming, fault, self.dev, "silent")
        start = time.time()
        with self.assertRaises(IOError) as cm:
            ivx.get_inputs(self.serial, 0, 100000)
        t.join()
        # One second of samples plus the margin, then a bounded drain: not the transfers'
        # own ten-second time-out.
        self.assertLess(time.time() - start, 8.0)
        self.assertEqual(str(cm.exception),
                         "capture did not complete: the instrument stopped answering or left the bus")
        fault(self.dev, "clear")
        # The failed capture's sinks write nowhere now: a new capture gets its own values.
        self.svmi(0, 3.0)
        self.assertAllNear(ivx.get_inputs(self.serial, 0, 3000), 3000, 3.0, 3.0 / R)

    def test_ctrl_c_interrupts_a_capture(self):
        ivx.set_mode(self.serial, 0, 1)
        start = time.time()
        with self.assertRaises(KeyboardInterrupt):
            t = once(self.streaming, interrupt_main)
            ivx.get_inputs(self.serial, 0, 1000000)  # ten seconds
        t.join()
        self.assertLess(time.time() - start, 3.0)
        self.svmi(0, 2.0)
        self.assertAllNear(ivx.get_inputs(self.serial, 0, 2000), 2000, 2.0, 2.0 / R)

    def test_huge_counts_commit_no_memory_up_front(self):
        # Buffers for 2**31 - 1 samples a signal: MemoryError, or a capture that grows as it
        # measures, which Ctrl-C ends; never gigabytes filled before the first sample.
        ivx.set_mode(self.serial, 0, 1)
        for fn, args in [(ivx.get_inputs, (self.serial, 0, 2 ** 31 - 1)),
                         (ivx.get_all_inputs, (self.serial, 2 ** 31 - 1))]:
            before = resident_bytes()
            with self.assertRaises((KeyboardInterrupt, MemoryError)):
                t = later(0.5, interrupt_main)
                fn(*args)
            t.join()
            self.assertLess(resident_bytes() - before, 200 << 20, fn.__name__)
        self.svmi(0, 2.0)
        self.assertAllNear(ivx.get_inputs(self.serial, 0, 2000), 2000, 2.0, 2.0 / R)

    def test_other_threads_run_during_a_capture(self):
        # The thread gets going before the capture and reports when it ran while the capture
        # was under way: the instrument's count of streamed instants had begun and not ended.
        ticks = []
        stop = []

        def tick():
            while not stop:
                ticks.append(0 < counter(self.dev, "in_samples") < 50000)
                time.sleep(0.001)
        t = threading.Thread(target=tick)
        t.start()
        wait_for(lambda: ticks, "tick")
        ivx.get_inputs(self.serial, 0, 50000)  # half a second
        stop.append(1)
        t.join()
        self.assertGreater(ticks.count(True), 2)


class SlowInstrumentInTheRunSet(BusTest):
    # A HERON whose descriptor allows no period below 255 ticks runs at 15686 samples per
    # second: every capture lasts as long as that instrument needs for its samples.
    devices = ["wren load_a=1000", "heron min_per=255"]
    speedup = 1

    def test_a_capture_waits_for_the_slowest_instrument(self):
        self.svmi(0, 1.0)
        start = time.time()
        got = ivx.get_inputs(self.serial, 0, 70000)  # 0.7 s for the WREN, 4.5 s for the HERON
        self.assertGreater(time.time() - start, 4.0)
        self.assertAllNear(got, 70000, 1.0, 1.0 / R)


class SlowerThanItsPace(BusTest):
    # A bus at a quarter of real time stands for a machine too loaded to keep the
    # instruments' pace: the capture of 120000 samples at the HERON's 80000 a second needs
    # 6 s, 1.5 s more than its samples' duration and the margin; it is still measuring, so it
    # is not given up. (A HERON starts at once: no start frame to wait for.)
    devices = ["heron load_a=1000"]
    speedup = 0.25

    def test_a_capture_that_progresses_is_not_given_up(self):
        self.svmi(0, 2.0)
        got = ivx.get_inputs(self.serial, 0, 120000)
        self.assertAllNear(got, 120000, 2.0, 2.0 / R, vtol=0.01, itol=1e-4)


class Captures(BusTest):
    def test_sizes_and_channel_order(self):
        self.svmi(0, 1.0)
        self.svmi(1, 3.0)
        got = ivx.get_all_inputs(self.serial, 500)
        self.assertEqual(len(got), 2)
        self.assertAllNear(got[0], 500, 1.0, 1.0 / R)
        self.assertAllNear(got[1], 500, 3.0, 3.0 / R)
        self.svmi(1, 2.0)
        one = ivx.get_inputs(self.serial, 1, 1000)
        self.assertTrue(all(type(s) is tuple and len(s) == 2 and type(s[0]) is float for s in one))
        self.assertAllNear(one, 1000, 2.0, 2.0 / R)

    def test_zero_and_negative_counts(self):
        before = counter(self.dev, "in_transfers")
        sim.ivxsim_clear_log(self.dev)
        self.assertEqual(ivx.get_inputs(self.serial, 0, 0), [])
        self.assertEqual(ivx.get_all_inputs(self.serial, 0), [[], []])
        for fn, args in [(ivx.get_inputs, (self.serial, 0, -1)), (ivx.get_all_inputs, (self.serial, -5))]:
            self.assertRaisesMessage(ValueError, "invalid number of samples", fn, *args)
        self.assertEqual(counter(self.dev, "in_transfers"), before)
        self.assertEqual(ctrl_log(self.dev), [])  # no run was started or ended

    def test_instrument_leaving_after_a_few_transfers(self):
        self.svmi(0, 1.0)
        fault(self.dev, "depart_after=3")
        with self.assertRaises(IOError) as cm:
            ivx.get_inputs(self.serial, 0, 100000)
        self.assertEqual(str(cm.exception),
                         "capture failed: the run ended before every sample was measured")
        setup_again = ivx.setup()
        self.assertTrue(setup_again)
        self.assertEqual(ivx.get_dev_info(), [])

    def test_captures_from_several_threads_are_serialised(self):
        self.svmi(0, 1.0)
        self.svmi(1, 3.0)
        errors = []
        good = []

        def worker(chan, volts):
            try:
                for _ in range(10):
                    ivx.set_mode(self.serial, chan, 1)
                    got = ivx.get_inputs(self.serial, chan, 2000)
                    # The other thread's run may have ended (switching the channels off)
                    # between set_mode and this capture, but no two runs overlap: every
                    # capture is whole and sees one output throughout.
                    levels = set(round(v, 3) for v, _ in got)
                    if len(got) != 2000 or len(levels) != 1 or not levels <= set([volts, 0.0]):
                        errors.append((chan, len(got), sorted(levels)[:5]))
                    good.append(levels == set([volts]))
            except Exception as e:  # reported below, on the test's thread
                errors.append((chan, e))
        threads = [threading.Thread(target=worker, args=a) for a in [(0, 1.0), (1, 3.0)]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertTrue(any(good))

if __name__ == "__main__":
    import unittest
    unittest.main()
