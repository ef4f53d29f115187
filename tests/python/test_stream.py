# Streams: consecutive blocks with their indices, a deliberately slow reader whose losses are
# counted, warned once and optionally raised, outputs changed while streaming and held after
# it, an instrument that leaves mid-stream, and Ctrl-C during a read.
import subprocess
import sys
import time
import warnings

import ivx
import numpy as np
from pkgtest import BusTest, V_STEP, interrupt_main, later, new_serial

RATE = 100000


class Stream(BusTest):
    def setUp(self):
        super().setUp()
        self.inst = self.open()
        self.inst.a.mode = ivx.Mode.SVMI
        self.inst.a.constant(1.0)

    def test_blocks_are_consecutive_and_outputs_change_live(self):
        blocks = []
        with warnings.catch_warnings():
            warnings.simplefilter("error", ivx.DropWarning)
            with self.inst.stream(rate=RATE) as stream:
                for block in stream:
                    blocks.append(block)
                    if len(blocks) == 3:
                        self.inst.a.constant(4.0)
                    if sum(map(len, blocks)) >= 3 * RATE / 10:
                        break
        self.assertIn("stopped", repr(stream))
        index = 0
        for b in blocks:
            self.assertEqual((b.index, b.dropped), (index, 0))
            self.assertEqual(b.voltage.shape, (2, len(b)))
            index += len(b)
        self.assertNear(blocks[0].voltage[0][:100], 1.0, 2 * V_STEP, "before")
        self.assertNear(blocks[-1].voltage[0][-100:], 4.0, 2 * V_STEP, "after the change")
        self.assertEqual(stream.index, index)
        # The change is on the block that carries its first sample, at that sample's index.
        events = [(b, e) for b in blocks for e in b.events]
        self.assertEqual([(e.kind, e.channel, e.value) for _, e in events],
                         [("source", "A", "voltage")])
        block, event = events[0]
        self.assertTrue(block.index <= event.index < block.index + len(block))
        volts = np.concatenate([b.voltage[0] for b in blocks])
        self.assertNear(volts[event.index - 1:event.index], 1.0, 2 * V_STEP, "before the index")
        self.assertNear(volts[event.index:event.index + 1], 4.0, 2 * V_STEP, "at the index")
        self.assertEqual(sum(b.underruns for b in blocks), 0)
        # After the stream the output holds.
        self.assertEqual(self.inst.a.mode, ivx.Mode.SVMI)
        self.assertNear(self.inst.capture(samples=100).voltage[0], 4.0, 2 * V_STEP)

    def test_a_loop_that_breaks_ends_the_stream(self):
        for block in self.inst.stream(rate=RATE):
            break
        # The stream stopped with the loop: a capture can run, and the output held.
        self.assertNear(self.inst.capture(samples=100).voltage[0], 1.0, 2 * V_STEP)

    def test_two_instruments_in_step(self):
        serial = new_serial("TWO")
        plugged = ivx.virtual.plug("wren serial=%s load_a=2000" % serial)
        self.addCleanup(plugged.unplug)
        ivx.wait_for(serial, timeout=5)
        other = ivx.open(serial)
        self.opened.append(other)
        other.a.mode = ivx.Mode.SVMI
        other.a.constant(2.0)
        ends = [0, 0]
        with ivx.stream([self.inst, other], rate=RATE) as stream:
            for first, second in stream:
                for k, (block, volts) in enumerate(((first, 1.0), (second, 2.0))):
                    self.assertEqual((block.index, block.dropped), (ends[k], 0))
                    self.assertNear(block.voltage[0], volts, 2 * V_STEP, "instrument %d" % k)
                    ends[k] += len(block)
                if min(ends) >= RATE / 5:
                    break
        self.assertIn("stopped", repr(stream))
        with self.assertRaisesRegex(ValueError, "named twice"):
            ivx.stream([other, other])

    def read_slowly(self, stream, blocks=4):
        out = []
        for block in stream:
            out.append(block)
            time.sleep(0.3)  # the ring holds 0.1 s
            if len(out) == blocks:
                break
        return out

    def test_slow_reader_counts_and_warns_once(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            stream = self.inst.stream(rate=RATE, buffer_seconds=0.1, block_samples=1000)
            blocks = self.read_slowly(stream)
            stream.close()
        drops = [w for w in caught if issubclass(w.category, ivx.DropWarning)]
        self.assertEqual(len(drops), 1)
        first = next(b for b in blocks if b.dropped)
        self.assertIn("dropped %d samples before sample %d" % (first.dropped, first.index),
                      str(drops[0].message))
        self.assertEqual(drops[0].filename, __file__)
        # Every loss is accounted for: the indices jump by exactly what was dropped.
        for prev, b in zip(blocks, blocks[1:]):
            self.assertEqual(b.index, prev.index + len(prev) + b.dropped)
        self.assertEqual(stream.dropped, sum(b.dropped for b in blocks))
        self.assertGreater(stream.dropped, 0.3 * RATE)

    def test_slow_reader_may_raise(self):
        stream = self.inst.stream(rate=RATE, buffer_seconds=0.1, on_drop="raise")
        with self.assertRaises(ivx.SamplesDropped) as cm:
            self.read_slowly(stream)
        self.assertGreater(cm.exception.dropped, 0)
        self.assertIn("stopped", repr(stream))
        with self.assertRaisesRegex(ValueError, "on_drop"):
            self.inst.stream(on_drop="sometimes")
        # A ring that large would wrap on its way to the library.
        for seconds in (1e300, 2.0 ** 64 / RATE):
            with self.assertRaisesRegex(ValueError, "too long for memory"):
                self.inst.stream(rate=RATE, buffer_seconds=seconds)

    def test_departure_mid_stream(self):
        later(0.2, self.virtual[0].unplug)
        received = 0
        with self.assertRaisesRegex(ivx.Disconnected, "left the bus"):
            for block in self.inst.stream(rate=RATE):
                received += len(block)
        self.assertGreater(received, 0)
        with self.assertRaises(ivx.Disconnected):
            self.inst.a.constant(2.0)

    def test_exit_while_streaming(self):
        # An instrument left open and a stream left running: the interpreter's exit switches
        # the outputs off and ends the process at once, without an error.
        script = ("import ivx\n"
                  "inst = ivx.open(virtual='wren serial=EXIT load_a=1000')\n"
                  "inst.a.mode = ivx.Mode.SVMI\n"
                  "inst.a.constant(2.0)\n"
                  "stream = inst.stream(rate=100000)\n"
                  "next(stream)\n"
                  "print('streaming')\n")
        start = time.monotonic()
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "streaming\n", ""))
        self.assertLess(time.monotonic() - start, 10)

    def test_ctrl_c_during_a_read(self):
        t = None
        with self.assertRaises(KeyboardInterrupt):
            for block in self.inst.stream(rate=RATE):
                if t is None:
                    self.virtual[0].fault("silent")  # nothing more arrives: reads wait
                    t = later(0.3, self.interrupt_and_answer_again)
        # Reads that went on waiting would end in ivx.Timeout once the stream stalled.
        t.join()
        self.assertEqual(self.inst.a.mode, ivx.Mode.HI_Z)

    def interrupt_and_answer_again(self):
        interrupt_main()
        self.virtual[0].fault("clear")  # so that switching the outputs off is answered
