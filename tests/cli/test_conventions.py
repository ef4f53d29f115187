# The command's conventions: --version, -v and -q on every subcommand (the level of the "ivx"
# logger, which the library's lines follow), `list` on an empty bus (said on standard error,
# status 0) and `list --json` with each instrument's rate and value ranges.
import json
import logging
import unittest

from clitest import ivx, ivx_here

from ivx.cli import SUBCOMMANDS, build_parser


class Conventions(unittest.TestCase):
    def tearDown(self):
        logging.getLogger("ivx").setLevel(logging.NOTSET)

    def test_version(self):
        r = ivx("--version")
        self.assertEqual(r.status, 0, r.err)
        self.assertRegex(r.out, r"^ivx \d+\.\d+\.\d+ \(libivx \d+\.\d+\.\d+\)\n$")

    def test_every_subcommand_takes_verbose_and_quiet(self):
        parser = build_parser()
        names = [m.__name__.rsplit(".", 1)[1] for m in SUBCOMMANDS]
        self.assertGreater(len(names), 5)
        for action in parser._subparsers._group_actions[0].choices.values():
            options = {o for a in action._actions for o in a.option_strings}
            with self.subTest(action.prog):
                self.assertTrue({"-v", "--verbose", "-q", "--quiet"} <= options)

    def test_quiet_and_verbose_set_what_is_said(self):
        loud = ivx_here("capture", "--samples", "100", "-o", "-", "-v", "--virtual", "wren")
        self.assertEqual(loud.status, 0, loud.err)
        self.assertEqual(logging.getLogger("ivx").level, logging.INFO)
        self.assertIn("ivx capture: 100 samples", loud.err)
        self.assertIn("ivx: ", loud.err)  # the library's own lines, through the logger
        quiet = ivx_here("capture", "--samples", "100", "-o", "-", "-q", "--virtual", "wren")
        self.assertEqual((quiet.status, quiet.err), (0, ""))

    def test_list_on_an_empty_bus_and_as_json(self):
        r = ivx("list", "--virtual", ";")
        self.assertEqual((r.status, r.out), (0, ""))
        self.assertIn("no instrument is connected", r.err)
        r = ivx("list", "--json", "--virtual", "wren serial=J-WREN; heron serial=J-HERON")
        self.assertEqual(r.status, 0, r.err)
        listed = {i["serial"]: i for i in json.loads(r.out)}
        self.assertEqual(listed["J-WREN"]["rate_range"], [367.0, 1000000.0])
        self.assertEqual(listed["J-HERON"]["rate_range"][1], 80000.0)
        for serial in listed:
            self.assertEqual(listed[serial]["value_range"]["b"],
                             {"SVMI": [0.0, 5.0], "SIMV": [-0.2, 0.2]})


if __name__ == "__main__":
    unittest.main()
