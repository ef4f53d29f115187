"""The ivx command: argument parsing for every subcommand, and the one place where failures
become messages on standard error and exit statuses (0 success, 1 a failed measurement,
2 a usage error). Each subcommand lives in a module of its own with `add_parser` and `run`."""

import argparse
import sys
from typing import List, Optional

from . import capture, doctor, listing, live, measure, record, serve, stream, sweep
from .common import UsageError, add_message_options, fail

SUBCOMMANDS = (listing, capture, record, measure, sweep, stream, live, serve, doctor)


def build_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    where = common.add_argument_group("instrument")
    where.add_argument("--device", metavar="SERIAL", action="append",
                       help="the instrument's serial number, whole or a unique prefix "
                            "(default: the only instrument connected); capture, record, "
                            "stream, sweep and live take several")
    where.add_argument("--virtual", metavar="DESC",
                       help='run on virtual instruments instead of USB, described as '
                            'IVXSIM_DEVICES does, e.g. "wren load_a=1000; heron"')
    add_message_options(common)
    parser = argparse.ArgumentParser(
        prog="ivx", allow_abbrev=False, description="Measure with WREN and HERON source-measure instruments.",
        epilog="Exit status: 0 success, 1 a failed measurement, 2 a usage error. "
               "'ivx COMMAND --help' describes each command.")
    parser.add_argument("--version", action=VersionAction, nargs=0,
                        help="print the versions of the package and the library and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    # No option may be abbreviated: "--step" must never be taken for "--steps".
    add = commands.add_parser
    commands.add_parser = lambda name, **kw: add(name, allow_abbrev=False, **kw)  # type: ignore
    for module in SUBCOMMANDS:
        module.add_parser(commands, common)
    return parser


def version_text() -> str:
    """"ivx X.Y.Z", with the version of the library when it can be loaded."""
    from ivx._version import __version__
    try:
        import ivx
        library = "libivx %s" % ivx.library_version()
    except Exception:  # noqa: BLE001 - the version is printed all the same
        library = "libivx not found"
    return "ivx %s (%s)" % (__version__, library)


class VersionAction(argparse.Action):
    """--version: the library is looked up only when asked for."""

    def __call__(self, parser, namespace, values, option_string=None) -> None:
        print(version_text())
        parser.exit(0)


def set_verbosity(verbose: int, quiet: bool) -> None:
    """The level of the "ivx" logger, which the library's sink follows: -q errors only,
    -v info, -vv debug; messages of the command itself follow -q too."""
    import logging
    from . import common
    logger = logging.getLogger("ivx")
    common.QUIET = quiet
    if quiet:
        logger.setLevel(logging.ERROR)
    elif verbose:
        logger.setLevel(logging.DEBUG if verbose > 1 else logging.INFO)
        if not logger.handlers:
            handler = logging.StreamHandler(sys.stderr)
            handler.setFormatter(logging.Formatter("ivx: %(message)s"))
            logger.addHandler(handler)


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    set_verbosity(getattr(args, "verbose", 0), getattr(args, "quiet", False))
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
