"""The ivx command: argument parsing for every subcommand, and the one place where failures
become messages on standard error and exit statuses (0 success, 1 a failed measurement,
2 a usage error). Each subcommand lives in a module of its own with `add_parser` and `run`."""

import argparse
import sys
from typing import List, Optional

from . import capture, doctor, listing, live, measure, serve, stream, sweep
from .common import UsageError, fail

SUBCOMMANDS = (listing, capture, measure, sweep, stream, live, serve, doctor)


def build_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    where = common.add_argument_group("instrument")
    where.add_argument("--device", metavar="SERIAL", action="append",
                       help="the instrument's serial number, whole or a unique prefix "
                            "(default: the only instrument connected); capture, stream, "
                            "sweep and live take several")
    where.add_argument("--virtual", metavar="DESC",
                       help='run on virtual instruments instead of USB, described as '
                            'IVXSIM_DEVICES does, e.g. "wren load_a=1000; heron"')
    parser = argparse.ArgumentParser(
        prog="ivx", allow_abbrev=False, description="Measure with WREN and HERON source-measure instruments.",
        epilog="Exit status: 0 success, 1 a failed measurement, 2 a usage error. "
               "'ivx COMMAND --help' describes each command.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    # No option may be abbreviated: "--step" must never be taken for "--steps".
    add = commands.add_parser
    commands.add_parser = lambda name, **kw: add(name, allow_abbrev=False, **kw)  # type: ignore
    for module in SUBCOMMANDS:
        module.add_parser(commands, common)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except UsageError as e:
        parser.exit(2, "ivx %s: error: %s\n" % (args.command, e))
    except BrokenPipeError:
        # The reader of standard output went away (e.g. `ivx stream | head`): not a failure.
        sys.stderr.close()
        return 0
    except KeyboardInterrupt:
        return fail(args.command, "interrupted")
    except Exception as e:  # noqa: BLE001 - every failure ends as a message and a status
        return fail_with(args.command, e)


def fail_with(command: str, error: Exception) -> int:
    """The message and status for a failure that reached the top: 2 for values the package
    refused (ValueError, TypeError), 1 for everything the instruments or library reported."""
    import ivx
    if isinstance(error, ivx.Error):
        return fail(command, str(error))
    if isinstance(error, (ValueError, TypeError)):
        print("ivx %s: error: %s" % (command, error), file=sys.stderr)
        return 2
    raise error
