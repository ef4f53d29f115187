# The streaming iterator on a virtual WREN with 1 kOhm loads: its items and type, the
# 1024-value queues, release and leftovers, every way a stream ends (including an instrument
# that leaves the bus), and Ctrl-C in a waiting next.
import sys
import threading
import time
import unittest

import libpyivx as ivx
from ivxtest import (BusTest, V_STEP, counter, ctrl_log, fault, interrupt_main, later, near, new_serial,
                     setup, sim, wait_for)

R = 1000.0
QUEUE = 1024
# Items the queues hold for a script that is iterating: one that entered next within the last
# ITERATING_S seconds.
QUEUE_SPACE = 16384
ITERATING_S = 0.1
TRANSFER = 1280  # sample instants of one WREN transfer at 100000 samples per second


def count_rest(it, limit=20000):
    """Items left in the iterator; fails the test rather than hang if it does not stop."""
    n = 0
    for _ in it:
        n += 1
        if n > limit:
            raise AssertionError("the iterator did not stop")
    return n


class IteratorTest(BusTest):
    def setUp(self):
        BusTest.setUp(self)
        # Releasing the newest iterator empties the queues another test may have left.
        del_it = ivx.iterate_inputs(self.serial)
        del del_it

    def stream(self, a=1.0, b=3.0):
        self.svmi(0, a)
        self.svmi(1, b)
        return ivx.iterate_inputs(self.serial)


class Items(IteratorTest):
    def test_item_layout_and_type(self):
        it = self.stream(1.0, 3.0)
        self.assertIs(iter(it), it)
        item = next(it)
        self.assertEqual([type(x) for x in item], [tuple, tuple])
        (av, ai), (bv, bi) = item
        self.assertTrue(all(type(x) is float for x in (av, ai, bv, bi)))
        self.assertTrue(near(av, 1.0, 2 * V_STEP) and near(ai, 1.0 / R, 2e-5), item)
        self.assertTrue(near(bv, 3.0, 2 * V_STEP) and near(bi, 3.0 / R, 2e-5), item)

        t = type(it)
        self.assertEqual((t.__module__, t.__name__, t.__doc__),
                         ("inputs", "_MyIter", "Signal inputs iterator"))
        self.assertRaises(TypeError, t)
        if sys.version_info[0] == 2:  # Py_TPFLAGS_DEFAULT, and the flag PyType_Ready adds
            self.assertEqual(t.__flags__, 0x201EB | (1 << 12))
        self.assertFalse(hasattr(it, "__dict__"))
        self.assertRaises(AttributeError, setattr, it, "x", 1)

    def test_queues_keep_the_first_1024_values_of_a_pause(self):
        # A falling sawtooth over 4096 samples: the voltage tells each item's sample index.
        self.svmi(1, 3.0)
        ivx.set_mode(self.serial, 0, 1)
        ivx.set_output_wave(self.serial, 0, 1, 2, 0.0, 5.0, 4096.0, 0.0, 0.0)
        it = ivx.iterate_inputs(self.serial)
        time.sleep(0.5)  # a pause: far longer than a script that still iterates may be away
        # The queues were full long before: the instrument streamed far more than they hold.
        wait_for(lambda: counter(self.dev, "in_samples") > 20 * QUEUE, "streamed instants")
        items = [next(it) for _ in range(QUEUE + 50)]
        index = [int(round((5.0 - a[0]) / 5.0 * 4096)) % 4096 for a, _ in items]
        self.assertEqual(index[:QUEUE], list(range(QUEUE)))
        self.assertNotEqual(index[QUEUE], QUEUE)
        for (av, ai), (bv, bi) in items:  # each pair holds one channel's values of one instant
            self.assertTrue(near(ai, av / R, 2e-5) and near(bv, 3.0, 2 * V_STEP), (av, ai, bv, bi))

    def test_items_stay_in_step_across_pauses(self):
        # Each channel alternates between two levels, B opposite to A: every item must hold
        # the four values of one instant, also when the queues filled up during a pause and
        # the script empties them while a transfer's values are arriving.
        ivx.set_mode(self.serial, 0, 1)
        ivx.set_mode(self.serial, 1, 1)
        ivx.set_output_buffer([0.5, 4.5], self.serial, 0, 0, 1)
        ivx.set_output_buffer([4.5, 0.5], self.serial, 1, 0, 1)
        it = ivx.iterate_inputs(self.serial)
        for pause in range(100):
            time.sleep(0.01)
            for k in range(QUEUE + 500):
                (av, ai), (bv, bi) = next(it)
                if not (near(ai, av / R, 1e-4) and near(bi, bv / R, 1e-4) and near(av + bv, 5.0, 0.01)):
                    self.fail("item %d after pause %d mixes instants: %r" % (k, pause, ((av, ai), (bv, bi))))

    def test_a_waiting_loop_gets_whole_transfers(self):
        # A transfer's values arrive together, more than a queue keeps for a script that is
        # not taking; an iterator waiting in next gets all of them.
        sim.ivxsim_set_speedup(1)
        self.svmi(1, 3.0)
        ivx.set_mode(self.serial, 0, 1)
        ivx.set_output_wave(self.serial, 0, 1, 2, 0.0, 5.0, 4096.0, 0.0, 0.0)
        it = ivx.iterate_inputs(self.serial)
        index = [int(round((5.0 - next(it)[0][0]) / 5.0 * 4096)) % 4096 for _ in range(2 * TRANSFER)]
        self.assertEqual(index, list(range(2 * TRANSFER)))

    def test_a_loop_that_keeps_up_loses_nothing(self):
        # A loop that keeps up on average but is busy, or not scheduled, for a while now and
        # then, while whole transfers arrive: every sample instant reaches it. Keeping up is
        # what the loop observes, not a speed it is assumed to have: the instrument never got
        # QUEUE_SPACE instants ahead of what the loop had taken (its count of streamed
        # instants bounds what the queues held), and the loop was never away from next for as
        # long as a script that has stopped iterating; nor was the library too late with the
        # output, which the instrument then holds (two equal values in a row). A machine too
        # busy for that at real time gets a slower bus, down to an eighth.
        tried = []
        for speedup in (1.0, 0.5, 0.25, 0.125):
            sim.ivxsim_set_speedup(speedup)
            kept_up, index = self.iterate_with_pauses(speedup)
            jumps = [(k, index[k - 1], index[k]) for k in range(1, len(index))
                     if index[k] != (index[k - 1] + 1) % 4096]
            held = any(index[k] == index[k - 1] for k in range(1, len(index)))
            if kept_up and not held:
                self.assertEqual(jumps[:3], [], "at %g times real time" % speedup)
                return
            tried.append((speedup, len(jumps)))
        self.fail("the loop never kept up (speed-up, jumps): %r" % tried)

    def iterate_with_pauses(self, speedup):
        """1.5 s of samples, taken with 15 pauses of about 1.2 transfers each (0.04 s at most);
        whether the loop kept up, and each item's index in the sawtooth."""
        step = 500
        items = int(150000 * speedup) // step * step
        every = int(10000 * speedup)
        pause = min(0.015 / speedup, 0.04)
        self.svmi(1, 3.0)  # the previous stream's end switched the channels off
        ivx.set_mode(self.serial, 0, 1)
        ivx.set_output_wave(self.serial, 0, 1, 2, 0.0, 5.0, 4096.0, 0.0, 0.0)
        it = ivx.iterate_inputs(self.serial)
        back = time.time()  # being given the iterator counts as being in next
        index = []
        kept_up = True
        taken_before = 0
        away = 0.0
        for k in range(items):
            entered = time.time()
            away = max(away, entered - back)
            (av, _), _ = next(it)
            back = time.time()
            index.append(int(round((5.0 - av) / 5.0 * 4096)) % 4096)
            if k % step == step - 1:
                # At most this many instants had arrived since the loop had taken
                # taken_before of them.
                if counter(self.dev, "in_samples") - taken_before > QUEUE_SPACE - TRANSFER:
                    kept_up = False
                taken_before = k + 1
            if k % every == 0:
                time.sleep(pause)
        del it
        return kept_up and away < 0.8 * ITERATING_S, index

    def test_release_switches_off_and_empties_the_queues(self):
        it = self.stream(a=1.0)
        next(it)
        sim.ivxsim_clear_log(self.dev)
        del it
        self.assertEqual(ctrl_log(self.dev)[-1], (0x40, 0xC5, 0, 0, 0))
        it = self.stream(a=3.0)
        self.assertTrue(near(next(it)[0][0], 3.0, 2 * V_STEP))

    def test_a_capture_of_one_channel_leaves_no_half_items(self):
        # The iterator's sinks stay on all four signals; a capture of one channel takes two of
        # them, and the other channel's values of that run must not wait in the queues to be
        # paired with the next stream's values of the captured channel.
        for captured in (0, 1):
            it = self.stream()
            next(it)
            del it
            self.svmi(0, 2.0)
            self.svmi(1, 2.0)
            self.assertEqual(len(ivx.get_inputs(self.serial, captured, 3000)), 3000)
            it = self.stream(a=4.0, b=4.0)
            items = [next(it) for _ in range(2 * QUEUE)]
            stale = [k for k, ((av, _), (bv, _)) in enumerate(items)
                     if not (near(av, 4.0, 2 * V_STEP) and near(bv, 4.0, 2 * V_STEP))]
            self.assertEqual([(k, items[k]) for k in stale[:3]], [], "channel %d captured" % captured)
            del it


class Ending(IteratorTest):
    def test_what_ends_a_stream_stops_its_iterator(self):
        s = self.serial
        enders = [
            ("cleanup", ivx.cleanup),
            ("capture", lambda: self.assertAllNear(ivx.get_inputs(s, 0, 100), 100, 1.0, 1.0 / R)),
            ("capture of all channels", lambda: ivx.get_all_inputs(s, 100)),
            ("listing", ivx.get_dev_info),
            ("rescan", ivx.setup),
        ]
        for name, end in enders:
            setup()
            ivx.get_dev_info()
            it = self.stream(a=1.0)
            next(it)
            end()  # a capture measures with the modes the stream ran with
            count_rest(it)
            self.assertRaises(StopIteration, next, it)

    def test_a_new_stream_stops_the_old_iterator(self):
        old = self.stream()
        next(old)
        new = self.stream(b=2.0)
        count_rest(old)  # what it had taken from the queues, then nothing of the new stream
        del old  # an old iterator's release leaves the new stream running
        values = [next(new)[1][0] for _ in range(5000)]
        self.assertTrue(near(values[-1], 2.0, 2 * V_STEP), values[-1])

    def test_cleanup_from_another_thread_ends_a_loop(self):
        it = self.stream()
        counted = [0]
        done = []

        def loop():
            for _ in it:
                counted[0] += 1
            done.append(1)
        t = threading.Thread(target=loop)
        t.daemon = True
        t.start()
        wait_for(lambda: counted[0] > 0, "item in the loop")
        ivx.cleanup()
        t.join(10.0)
        self.assertEqual(done, [1])

    def assertFailsSoon(self, it, what):
        """The loop gets the items queued before the failure, then IOError once, then the end."""
        start = time.time()
        n = [0]

        def loop():
            for _ in it:
                n[0] += 1
                if n[0] > 10 ** 8:
                    raise AssertionError("the iterator did not stop")
        with self.assertRaises(IOError) as cm:
            loop()
        self.assertEqual(str(cm.exception),
                         "stream failed: the instrument reported an error or left the bus", what)
        self.assertGreater(n[0], 0, what)
        self.assertLess(time.time() - start, 10.0, what)
        self.assertRaises(StopIteration, next, it)

    def test_a_failed_stream_raises_after_its_items(self):
        for words in ("status=10,STALL", "status=10,ERROR", "status=10,TIMED_OUT",
                      "refuse_submit=20"):
            setup()
            ivx.get_dev_info()
            it = self.stream()
            next(it)
            fault(self.dev, words)
            self.assertFailsSoon(it, words)
            fault(self.dev, "clear")
            del it
        # The next stream runs.
        setup()
        ivx.get_dev_info()
        it = self.stream(a=2.0)
        self.assertTrue(near(next(it)[0][0], 2.0, 2 * V_STEP))

    def test_departure_mid_stream(self):
        it = self.stream()
        next(it)
        t = later(0.3, sim.ivxsim_remove, self.dev)
        self.assertFailsSoon(it, "departure")
        t.join()

    def test_departure_after_a_few_transfers(self):
        it = self.stream()
        fault(self.dev, "depart_after=20")
        self.assertFailsSoon(it, "departure")
        self.assertTrue(setup())
        self.assertEqual(ivx.get_dev_info(), [])


class TwoInstruments(IteratorTest):
    devices = ["wren load_a=1000", "wren load_a=1000"]

    def test_values_left_by_later_runs_come_first(self):
        first, second = self.serials
        it = ivx.iterate_inputs(first)
        next(it)
        del it
        # The first instrument keeps the iterator's sinks: a capture on the second one runs it
        # too and fills its queues with whole items of that run.
        self.svmi(0, 2.0, first)
        self.svmi(1, 3.0, first)
        self.svmi(0, 1.0, second)
        self.assertEqual(len(ivx.get_inputs(second, 0, 3000)), 3000)
        self.svmi(0, 4.0, first)
        it = ivx.iterate_inputs(first)
        left = [next(it) for _ in range(QUEUE)]
        self.assertEqual([k for k, ((av, _), (bv, _)) in enumerate(left)
                          if not (near(av, 2.0, 2 * V_STEP) and near(bv, 3.0, 2 * V_STEP))], [])
        later_values = [next(it)[0][0] for _ in range(4000)]
        self.assertTrue(near(later_values[-1], 4.0, 2 * V_STEP), later_values[-1])

    def test_only_the_named_instrument_feeds_the_queues(self):
        first, second = self.serials
        it = ivx.iterate_inputs(first)
        next(it)
        del it  # its sinks stay on the first instrument, which streams along with the second
        for serial, volts in ((first, 1.0), (second, 4.0)):
            self.svmi(0, volts, serial)
        it = ivx.iterate_inputs(second)
        values = [next(it)[0][0] for _ in range(5000)]
        self.assertTrue(all(near(v, 4.0, 2 * V_STEP) for v in values),
                        sorted(set(round(v, 3) for v in values)))


class Waiting(IteratorTest):
    speedup = 1

    def test_ctrl_c_interrupts_a_waiting_next_and_others_run(self):
        it = self.stream()
        next(it)
        fault(self.dev, "silent")  # nothing arrives, nothing fails for ten seconds
        ticks = [0]

        def tick():
            for _ in range(40):
                ticks[0] += 1
                time.sleep(0.005)
            interrupt_main()
        t = threading.Thread(target=tick)
        t.daemon = True
        start = time.time()
        with self.assertRaises(KeyboardInterrupt):
            t.start()  # inside: however late the interrupt comes, it comes in here
            for _ in it:
                pass
        t.join()
        self.assertEqual(ticks[0], 40)
        self.assertLess(time.time() - start, 5.0)
        fault(self.dev, "clear")


if __name__ == "__main__":
    unittest.main()
