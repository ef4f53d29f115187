# The module as a script first meets it: its functions and doc strings, what it does not
# expose, argument checking, and every call made before setup(). Runs in a process of its own
# that never calls setup().
import sys
import unittest

import libpyivx as ivx

SERIAL = "X" * 31

METHODS = [
    ("setup", "start session"),
    ("get_dev_info", "get device information"),
    ("cleanup", "end session"),
    ("set_mode", "set channel mode"),
    ("get_inputs", "get measured voltage and current from a channel"),
    ("get_all_inputs", "get measured voltage and current from all channels"),
    ("iterate_inputs", "iterate over measured voltage and current from selected channels"),
    ("set_output_constant", "set channel output - constant"),
    ("set_output_wave", "set channel output - wave"),
    ("set_output_buffer", "set channel output - arbitrary wave"),
    ("ctrl_transfer", "initiate a control transfer"),
]


class ModuleContents(unittest.TestCase):
    def test_functions_and_doc_strings(self):
        public = [k for k in vars(ivx) if not k.startswith("__")]
        self.assertEqual(sorted(public), sorted(name for name, _ in METHODS))
        if sys.version_info[0] >= 3:
            # A module's dictionary keeps the order of its method table.
            self.assertEqual(public, [name for name, _ in METHODS])
        for name, doc in METHODS:
            self.assertEqual(getattr(ivx, name).__doc__, doc)
        self.assertIsNone(ivx.__doc__)

    def test_keyword_arguments_are_refused(self):
        with self.assertRaises(TypeError):
            ivx.get_inputs(dev_serial=SERIAL, chan_num=0, nsamples=1)
        with self.assertRaises(TypeError):
            ivx.setup(x=1)


class BeforeSetup(unittest.TestCase):
    def test_every_call_but_setup_needs_the_session(self):
        calls = [
            (ivx.get_dev_info, ()),
            (ivx.cleanup, ()),
            (ivx.set_mode, (SERIAL, 0, 1)),
            (ivx.get_inputs, (SERIAL, 0, 10)),
            (ivx.get_all_inputs, (SERIAL, 10)),
            (ivx.iterate_inputs, (SERIAL,)),
            (ivx.set_output_constant, (SERIAL, 0, 1, 1.0)),
            (ivx.set_output_wave, (SERIAL, 0, 1, 1, 0.0, 1.0, 10.0, 0.0, 0.5)),
            (ivx.set_output_buffer, ([1.0], SERIAL, 0, 0, 0)),
            (ivx.ctrl_transfer, (SERIAL, 0x40, 0xCC, 0, 0, "0", 0, 100)),
        ]
        for fn, args in calls:
            with self.assertRaises(RuntimeError) as cm:
                fn(*args)
            self.assertEqual(str(cm.exception), "no session: call setup() first", fn.__name__)

    def test_argument_errors_come_before_the_session(self):
        calls = [
            (ivx.set_mode, (SERIAL, "0", 1)),
            (ivx.get_inputs, (SERIAL, 0)),
            (ivx.get_all_inputs, (0, 10)),
            (ivx.iterate_inputs, ()),
            (ivx.set_output_constant, (SERIAL, 0, 1, "1.0")),
            (ivx.set_output_wave, (SERIAL, 0, 1, 1, 0.0, 1.0, 10.0, 0.0)),
            (ivx.ctrl_transfer, (SERIAL, 0x40, 0xCC, 0, 0, "0", 0)),
        ]
        for fn, args in calls:
            self.assertRaises(TypeError, fn, *args)
        # The list is converted before anything else looks at the call.
        with self.assertRaises(TypeError) as cm:
            ivx.set_output_buffer([1.0, 2], SERIAL, 0, 0, 0)
        self.assertEqual(str(cm.exception), "set_output_buffer() first arg must be a list of floats")


if __name__ == "__main__":
    unittest.main()
