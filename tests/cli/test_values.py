# The ivx command's value parsers: quantities with units and prefixes, channel sources, and the
# messages for values it must refuse.
import unittest

from ivx.cli import values
from ivx.cli.values import Source


class QuantityTest(unittest.TestCase):
    def test_accepted(self):
        cases = [
            (values.parse_level, "2.5V", (2.5, "V")),
            (values.parse_level, "10mA", (0.01, "A")),
            (values.parse_level, "-200uA", (-2e-4, "A")),
            (values.parse_level, "  1.5e-1 V ", (0.15, "V")),
            (values.parse_level, ".5V", (0.5, "V")),
            (values.parse_rate, "100k", 1e5),
            (values.parse_rate, "1M", 1e6),
            (values.parse_rate, "80kHz", 8e4),
            (values.parse_rate, "100000", 1e5),
            (values.parse_rate, "2kS/s", 2e3),
            (values.parse_seconds, "2", 2.0),
            (values.parse_seconds, "500ms", 0.5),
            (values.parse_seconds, "90s", 90.0),
            (values.parse_seconds, "10min", 600.0),
            (values.parse_seconds, "2h", 7200.0),
            (values.parse_seconds, "1.5 h", 5400.0),
            (values.parse_count, "1M", 1000000),
            (values.parse_count, "10k", 10000),
            (values.parse_count, "1000", 1000),
            (values.parse_channel, "B", 1),
        ]
        for parse, text, want in cases:
            with self.subTest(text=text):
                got = parse(text)
                if isinstance(want, tuple):
                    self.assertAlmostEqual(got[0], want[0])
                    self.assertEqual(got[1], want[1])
                else:
                    self.assertAlmostEqual(got, want)

    def test_refused(self):
        cases = [
            (values.parse_level, "2.5", "no unit"),
            (values.parse_level, "5Hz", "unit 'Hz'"),
            (values.parse_level, "V", "not a number"),
            (values.parse_level, "1..2V", "not a number"),
            (values.parse_rate, "0", "not positive"),
            (values.parse_rate, "-5k", "not positive"),
            (values.parse_seconds, "2V", "unit 'V'"),
            (values.parse_seconds, "1kh", "not a duration"),
            (values.parse_count, "1.5", "whole number"),
            (values.parse_count, "0", "whole number"),
            (values.parse_channel, "c", "not a channel"),
        ]
        for parse, text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(ValueError) as ctx:
                    parse(text)
                self.assertIn(message, str(ctx.exception))


class SourceTest(unittest.TestCase):
    def test_accepted(self):
        cases = [
            ("a=2.5V", Source(0, "constant", "V", value=2.5)),
            ("b=10mA", Source(1, "constant", "A", value=0.01)),
            ("A=hiz", Source(0, "hiz", "")),
            ("a=sine:0V:5V:1kHz", Source(0, "sine", "V", low=0.0, high=5.0, frequency=1000.0)),
            ("b=triangle:-1mA:1mA:50", Source(1, "triangle", "A", low=-1e-3, high=1e-3,
                                              frequency=50.0)),
            ("a=square:0V:5V:1kHz:25%", Source(0, "square", "V", low=0.0, high=5.0,
                                               frequency=1000.0, duty=0.25)),
            ("a=square:0V:5V:10Hz:0.1", Source(0, "square", "V", low=0.0, high=5.0,
                                               frequency=10.0, duty=0.1)),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                got = values.parse_source(text)
                self.assertEqual(got._replace(value=0, low=0, high=0),
                                 want._replace(value=0, low=0, high=0))
                for field in ("value", "low", "high"):
                    self.assertAlmostEqual(getattr(got, field), getattr(want, field))

    def test_refused(self):
        cases = [
            ("2.5V", "CHANNEL=SOURCE"),
            ("c=2.5V", "not a channel"),
            ("a=2.5", "no unit"),
            ("a=sine:0V:5mA:1kHz", "both volts or both amperes"),
            ("a=sine:0V:5V", "expected sine:LOW:HIGH:FREQUENCY"),
            ("a=sine:0V:5V:1kHz:0.5", "expected sine:LOW:HIGH:FREQUENCY"),
            ("a=noise:0V:5V:1kHz", "not a waveform"),
            ("a=sine:0V:5V:0Hz", "frequency must be positive"),
            ("a=square:0V:5V:1kHz:150%", "duty cycle"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(ValueError) as ctx:
                    values.parse_source(text)
                self.assertIn(message, str(ctx.exception))


if __name__ == "__main__":
    unittest.main()
