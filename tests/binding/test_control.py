# Channel control on a virtual WREN with 1 kOhm loads: every setter's effect in the measured
# values and in the instrument's request log, the wave-code table, the conversion of
# set_output_buffer's values, argument checks, and raw control requests in both directions.
import math
import struct
import sys

import libpyivx as ivx
from ivxtest import (BusTest, I_STEP, SIMV_ITOL, SIMV_VTOL, V_STEP, ctrl_log, near, resident_bytes,
                     sim)

PY3 = sys.version_info[0] >= 3
R = 1000.0


def wave_value(wave, v1, v2, period, duty, k):
    """Sample k of a waveform that starts at phase 0 (integer period)."""
    x = (k % period) / float(period)
    pkpk = v2 - v1
    if wave == 1:
        return v1 if duty > x else v2
    if wave == 2:
        return v2 - pkpk * x
    if wave == 3:
        # The product is rounded to a 32-bit float before the floor.
        steps = math.floor(struct.unpack("f", struct.pack("f", x * 10.0))[0])
        return v2 - pkpk * (steps / 10.0)
    if wave == 4:
        return v1 + (math.cos(2 * x * math.pi) + 1) * pkpk / 2.0
    if wave == 5:
        return v1 + abs(1 - 2 * x) * pkpk


class Floats(object):
    """A sequence of n values 1.0 that claims any length without holding it."""
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, k):
        if k >= self.n:
            raise IndexError(k)
        return 1.0


class Setters(BusTest):
    def capture(self, chan, n):
        return ivx.get_inputs(self.serial, chan, n)

    def test_set_mode_requests_and_effect(self):
        sim.ivxsim_clear_log(self.dev)
        ivx.set_mode(self.serial, 1, 2)
        ivx.set_mode(self.serial, 0, 0)
        ivx.set_mode(self.serial, 2, 1)  # the driver sends any channel on
        self.assertEqual(ctrl_log(self.dev), [
            (0x40, 0x59, 1, 0x7F7F, 0), (0x40, 0x53, 1, 2, 0),
            (0x40, 0x59, 0, 0x3000, 0), (0x40, 0x53, 0, 0, 0),
            (0x40, 0x59, 2, 0x0000, 0), (0x40, 0x53, 2, 1, 0)])
        # High impedance into a resistor to ground: 0 V, no current, whatever the source says.
        ivx.set_output_constant(self.serial, 0, 1, 3.0)
        self.assertAllNear(self.capture(0, 100), 100, 0.0, 0.0)

    def test_set_output_constant_selects_voltage_or_current(self):
        self.svmi(0, 2.5)
        self.assertAllNear(self.capture(0, 100), 100, 2.5, 2.5 / R)
        ivx.set_mode(self.serial, 0, 2)
        ivx.set_output_constant(self.serial, 0, 2, 0.002)
        self.assertAllNear(self.capture(0, 100), 100, 2.0, 0.002, vtol=SIMV_VTOL, itol=SIMV_ITOL)
        # Mode 0 selects no signal: channel B keeps forcing 1.5 V.
        self.svmi(1, 1.5)
        ivx.set_output_constant(self.serial, 1, 0, 4.0)
        self.assertAllNear(self.capture(1, 100), 100, 1.5, 1.5 / R)

    def test_wave_codes(self):
        n = 400
        for wave in (1, 2, 3, 4, 5):
            self.svmi(0, 0.0)
            ivx.set_output_wave(self.serial, 0, 1, wave, 1.0, 4.0, 100.0, 0.0, 0.3)
            got = self.capture(0, n)
            for k in range(n):
                v = wave_value(wave, 1.0, 4.0, 100, 0.3, k)
                self.assertTrue(near(got[k][0], v, 2 * V_STEP) and near(got[k][1], v / R, 2 * I_STEP),
                                "wave %d sample %d: %r, expected %r" % (wave, k, got[k], v))

    def test_wave_on_the_current_and_phase_before_duty(self):
        ivx.set_mode(self.serial, 1, 2)
        # Square from 1 mA to 3 mA, period 10, phase 5 (half-way), duty 0.2.
        ivx.set_output_wave(self.serial, 1, 2, 1, 0.001, 0.003, 10.0, 5.0, 0.2)
        got = self.capture(1, 40)
        self.assertEqual(len(got), 40)
        for k, (v, i) in enumerate(got):
            expected = 0.001 if ((k + 5) % 10) < 2 else 0.003
            self.assertTrue(near(i, expected, SIMV_ITOL) and near(v, expected * R, SIMV_VTOL), (k, v, i))

    def test_unknown_wave_codes_keep_the_source(self):
        for wave in (0, 6, 7):
            self.svmi(0, 1.0)
            self.assertIsNone(ivx.set_output_wave(self.serial, 0, 1, wave, 0.0, 5.0, 10.0, 0.0, 0.5))
            self.assertAllNear(self.capture(0, 50), 50, 1.0, 1.0 / R, "wave %d" % wave)

    def test_channel_and_signal_checks(self):
        s = self.serial
        for fn, args, message in [
                (ivx.set_output_constant, (s, 2, 1, 1.0), "invalid channel number"),
                (ivx.set_output_constant, (s, -1, 1, 1.0), "invalid channel number"),
                (ivx.set_output_wave, (s, 2, 1, 1, 0.0, 1.0, 10.0, 0.0, 0.5), "invalid channel number"),
                (ivx.set_output_buffer, ([1.0], s, 2, 0, 0), "invalid channel number"),
                (ivx.set_output_buffer, ([1.0], s, 0, 2, 0), "invalid signal number"),
                (ivx.set_output_buffer, ([1.0], s, 0, -1, 0), "invalid signal number"),
                (ivx.get_inputs, (s, 2, 10), "invalid channel number"),
                (ivx.get_inputs, (s, -1, 10), "invalid channel number")]:
            with self.assertRaises(ValueError) as cm:
                fn(*args)
            self.assertEqual(str(cm.exception), message, (fn.__name__, args))


class OutputBuffer(BusTest):
    def play(self, values, chan=0, signal=0, repeat=0, n=8):
        ivx.set_mode(self.serial, chan, 2 if signal else 1)
        ivx.set_output_buffer(values, self.serial, chan, signal, repeat)
        return ivx.get_inputs(self.serial, chan, n)

    def test_repeat_and_hold(self):
        once = [v for v, _ in self.play([1.0, 2.0, 3.0], repeat=0)]
        again = [v for v, _ in self.play((1.0, 2.0, 3.0), repeat=1)]  # a tuple will do
        for got, expected in [(once, [1, 2, 3, 3, 3, 3, 3, 3]), (again, [1, 2, 3, 1, 2, 3, 1, 2])]:
            self.assertValuesNear(got, expected, 2 * V_STEP)
        currents = [i for _, i in self.play([0.001, 0.002], chan=1, signal=1)]
        self.assertValuesNear(currents, [0.001] + [0.002] * 7, SIMV_ITOL)
        self.assertAllNear(self.play([]), 8, 0.0, 0.0)

    def test_values_are_rounded_to_six_decimals(self):
        # A converter step boundary b lies just below a multiple m of 1e-6: x = m - 4.5e-7 is
        # below b, but its six-decimal text is m, above b, one output code higher.
        found = [c for c in range(600, 2000)
                 if 1.5e-7 < math.ceil(c * 5.0 / 65535 * 1e6) / 1e6 - c * 5.0 / 65535 < 3.5e-7]
        code = found[0]
        m = math.ceil(code * 5.0 / 65535 * 1e6) / 1e6
        x = m - 4.5e-7
        self.assertEqual("%f" % x, "%f" % m)
        rounded = self.play([x], n=4)
        self.svmi(0, x)
        direct = ivx.get_inputs(self.serial, 0, 4)
        self.assertAlmostEqual(rounded[0][0], code * V_STEP, places=6)
        self.assertAlmostEqual(direct[0][0], (code - 1) * V_STEP, places=6)

    def test_refused_buffers(self):
        message = "set_output_buffer() first arg must be a list of floats"
        for buf in ([1.0, 2], [1.0, True], ["1.0"], 5, None, {0: 1.0}, "abc"):
            with self.assertRaises(TypeError) as cm:
                ivx.set_output_buffer(buf, self.serial, 0, 0, 0)
            self.assertEqual(str(cm.exception), message, repr(buf))
        # The list is looked at before the serial number.
        self.assertRaisesMessage(TypeError, message, ivx.set_output_buffer, [1.0, "x"], "short", 0, 0, 0)
        for bad in (float("nan"), float("inf")):
            self.assertRaises(ValueError, ivx.set_output_buffer, [1.0, bad], self.serial, 0, 0, 0)

    def test_huge_lengths_raise(self):
        # No array of these lengths can exist: the call raises instead of sizing one.
        message = "set_output_buffer() first arg must be a list of floats"
        numbers = xrange if not PY3 else range  # noqa: F821 (Python 2 only)
        for buf, exc in [(numbers(2 ** 61), (TypeError, MemoryError)),
                         (numbers(2 ** 62), (TypeError, MemoryError)),
                         (Floats(2 ** 62), MemoryError), (Floats(2 ** 61), MemoryError),
                         (Floats(2 ** 44), MemoryError), (Floats(2 ** 63), TypeError)]:
            with self.assertRaises(exc) as cm:
                ivx.set_output_buffer(buf, self.serial, 0, 0, 1)
            if isinstance(cm.exception, TypeError):
                self.assertEqual(str(cm.exception), message)
        # Nothing was lent: the signal keeps its source.
        self.svmi(0, 1.5)
        self.assertAllNear(ivx.get_inputs(self.serial, 0, 100), 100, 1.5, 1.5 / R)

    def test_replaced_arrays_are_released(self):
        values = [0.5] * 100000  # 400 kB on the instrument side per call
        ivx.set_output_buffer(values, self.serial, 0, 0, 1)
        before = resident_bytes()
        for k in range(150):
            ivx.set_output_buffer(values, self.serial, k % 2, 0, 1)
            ivx.set_output_constant(self.serial, 1, 1, 1.0)
        self.assertLess(resident_bytes() - before, 20 << 20)
        self.assertAllNear(self.play([2.0, 2.0]), 8, 2.0, 2.0 / R)


class ControlTransfer(BusTest):
    def ctrl(self, *args):
        return ivx.ctrl_transfer(self.serial, *args)

    def test_device_to_host_fills_a_bytearray(self):
        buf = bytearray(32)
        n = self.ctrl(0xC0, 0x00, 0, 1, buf, 32, 100)  # the firmware version text
        self.assertGreaterEqual(n, 4)
        self.assertEqual(bytes(buf[:4]), b"2.06")
        self.assertEqual(ctrl_log(self.dev)[-1], (0xC0, 0x00, 0, 1, 32))
        # Without a data stage: no buffer reaches the transport, nothing comes back.
        for data in ("0", bytearray()):
            self.assertEqual(self.ctrl(0xC0, 0x00, 0, 1, data, 0, 100), 0)
            self.assertEqual(ctrl_log(self.dev)[-1], (0xC0, 0x00, 0, 1, 0))

    def test_host_to_device(self):
        sim.ivxsim_clear_log(self.dev)
        self.assertEqual(self.ctrl(0x40, 0x59, 0, 0, b"\x01\x02\x03", 2, 100), 2)
        self.assertEqual(self.ctrl(0x40, 0xCC, 0, 0, "0", 0, 100), 0)
        self.assertEqual(self.ctrl(0x40, 0xCC, 0, 0, b"0ignored", 0, 100), 0)
        self.assertEqual(ctrl_log(self.dev), [(0x40, 0x59, 0, 0, 2), (0x40, 0xCC, 0, 0, 0),
                                              (0x40, 0xCC, 0, 0, 0)])

    def test_refused_requests_send_nothing(self):
        text = "x" * 32  # on Python 2 a str: its characters must never be overwritten
        sim.ivxsim_clear_log(self.dev)
        for data, length, exc in [(text, 32, TypeError), (b"y" * 32, 32, TypeError),
                                  (bytearray(4), 32, ValueError), ("0", 4, ValueError),
                                  (5, 0, TypeError)]:
            self.assertRaises(exc, self.ctrl, 0xC0, 0x00, 0, 1, data, length, 100)
        self.assertRaises(ValueError, self.ctrl, 0x40, 0x59, 0, 0, b"ab", 3, 100)
        self.assertEqual(ctrl_log(self.dev), [])
        self.assertEqual(text, "x" * 32)
        if PY3:
            self.assertRaises(TypeError, self.ctrl, 0x40, 0x59, 0, 0, "ab", 2, 100)

    def test_failures_raise_with_libusb_error_name(self):
        with self.assertRaises(IOError) as cm:
            self.ctrl(0x40, 0x77, 0, 0, "0", 0, 100)  # no such request: the WREN stalls
        self.assertIn("LIBUSB_ERROR_PIPE", str(cm.exception))
        sim.ivxsim_remove(self.dev)
        # Until the session has seen the departure the request fails on the bus; once it
        # has, the instrument is no longer listed at all.
        try:
            self.ctrl(0xC0, 0x00, 0, 1, bytearray(32), 32, 100)
        except ValueError as e:
            self.assertEqual(str(e), "device not found")
        except IOError as e:
            self.assertIn("LIBUSB_ERROR_NO_DEVICE", str(e))
        else:
            self.fail("a request to a departed instrument succeeded")


if __name__ == "__main__":
    import unittest
    unittest.main()
