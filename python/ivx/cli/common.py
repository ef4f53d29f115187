"""What the ivx subcommands share: usage errors, failure messages, argparse value types built
on the value parsers, and opening the instrument that --device and --virtual name."""

import argparse
import contextlib
import os
import sys
from typing import Callable, Iterator, Optional

from . import values


class UsageError(Exception):
    """A command line that cannot be carried out as given (exit status 2)."""


def fail(command: str, message: str, status: int = 1) -> int:
    print("ivx %s: %s" % (command, message), file=sys.stderr)
    return status


# -q: the command's own notes are left out (failures are always said).
QUIET = False


def note(command: str, message: str) -> None:
    if not QUIET:
        print("ivx %s: %s" % (command, message), file=sys.stderr)


def add_message_options(parser) -> None:
    """-v and -q, which every subcommand takes (the level of the "ivx" logger)."""
    talk = parser.add_argument_group("messages")
    talk.add_argument("-v", "--verbose", action="count", default=0,
                      help="more messages from the package and the library (-vv: debug)")
    talk.add_argument("-q", "--quiet", action="store_true",
                      help="errors only: no warnings or notes on standard error")


def arg_type(parse: Callable, name: str) -> Callable:
    """An argparse type from a value parser, so bad values are usage errors with its message."""
    def convert(text: str):
        try:
            return parse(text)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
    convert.__name__ = name
    return convert


RATE = arg_type(values.parse_rate, "rate")
SECONDS = arg_type(values.parse_seconds, "duration")
COUNT = arg_type(values.parse_count, "count")
SOURCE = arg_type(values.parse_source, "source")
CHANNEL = arg_type(values.parse_channel, "channel")
LEVEL = arg_type(values.parse_level, "level")
PORT = arg_type(values.parse_port, "port")


def devices(args: argparse.Namespace) -> list:
    """The --device values given (it may be repeated where a command measures several)."""
    given = args.device or []
    if len(given) > 1 and not getattr(args, "several_devices", False):
        raise UsageError("--device is given %d times: 'ivx %s' uses one instrument"
                         % (len(given), args.command))
    return given


def open_instrument(args: argparse.Namespace):
    """The instrument the command line names: ivx.open with --device and --virtual."""
    import ivx
    given = devices(args)
    if not given:
        found = ivx.scan(virtual=args.virtual)
        if len(found) > 1:
            raise UsageError("%d instruments are connected (%s): choose one with --device"
                             % (len(found), ", ".join(i.serial for i in found)))
    return ivx.open(given[0] if given else None, virtual=args.virtual)


@contextlib.contextmanager
def open_instruments(args: argparse.Namespace) -> Iterator[list]:
    """Every instrument --device names (the first is the one the command drives), closed
    afterwards; without --device the only one connected."""
    import ivx
    given = devices(args)
    if len(given) < 2:
        with open_instrument(args) as inst:
            yield [inst]
        return
    if len(set(given)) != len(given):
        raise UsageError("--device names an instrument twice")
    with contextlib.ExitStack() as stack:
        yield [stack.enter_context(ivx.open(serial, virtual=args.virtual)) for serial in given]


def output_path(path: str) -> str:
    """The measurement file -o names, if its ending is a format the package writes ("-":
    CSV on standard output)."""
    from ivx import files
    if path != "-":
        try:
            files.format_of(path)
        except ValueError as e:
            raise UsageError(str(e)) from None
    check_output(path, "-o")
    return path


def check_output(path: str, option: str) -> None:
    """Refuses, before anything is measured, an output file that cannot be written: its
    directory missing, or the file itself not writable ("-" is standard output)."""
    if path == "-":
        return
    existed = os.path.lexists(path)
    if os.path.isdir(path):
        raise UsageError("%s %s: is a directory" % (option, path))
    try:
        with open(path, "a"):
            pass
    except OSError as e:
        raise UsageError("%s %s: cannot be written: %s" % (option, path,
                                                           e.strerror or e)) from None
    if not existed:
        os.unlink(path)


DEFAULT_RATE = 100000.0
RATE_HELP = "samples per second (default 100k, or the instrument's highest rate if lower)"


def rate_for(inst, rate: Optional[float]) -> float:
    """The rate asked for, or by default 100k or the instrument's highest rate if lower; for a
    list of instruments, the highest rate all of them run at if lower."""
    if rate is not None:
        return rate
    every = inst if isinstance(inst, list) else [inst]
    return min([DEFAULT_RATE] + [i.rate_range[1] for i in every])


def check_sources(sources: list) -> None:
    """Refuses --source options that set one channel twice."""
    channels = [s.channel for s in sources]
    if len(set(channels)) != len(channels):
        raise UsageError("--source names a channel twice")


def apply_source(inst, source: values.Source) -> None:
    """Sets one channel's mode and output as SOURCE says."""
    import ivx
    channel = inst.channels[source.channel]
    if source.kind == "hiz":
        channel.mode = ivx.Mode.HI_Z
        return
    mode = ivx.Mode.SVMI if source.unit == "V" else ivx.Mode.SIMV
    if channel.mode != mode:  # set again, a mode would restart its output from its old source
        channel.mode = mode
    if source.kind == "constant":
        channel.constant(source.value)
    elif source.kind == "square":
        channel.wave("square", low=source.low, high=source.high, frequency=source.frequency,
                     duty=source.duty)
    else:
        channel.wave(source.kind, low=source.low, high=source.high, frequency=source.frequency)


def output_format(path: Optional[str], allowed=(".csv", ".npy")) -> str:
    """".csv" or ".npy" from the file name (standard output "-" is CSV)."""
    if path is None or path == "-":
        if path == "-" and ".csv" not in allowed:
            raise UsageError("- (standard output) takes CSV only, not %s" % " or ".join(allowed))
        return ".csv"
    for ext in allowed:
        if path.lower().endswith(ext):
            return ext
    raise UsageError("%s: the file name must end in %s" % (path, " or ".join(allowed)))


PERMISSION_HINT = ("install the udev rule (see 'ivx doctor'), then plug the instrument in "
                   "again")


def unopened_devices():
    """One line for each device with an instrument's USB id that the library could not open,
    saying why ("permission denied" with the udev hint when this user may not open it)."""
    from ivx import _context, errors
    ctx = _context.existing()
    if ctx is None:
        return []
    lines = []
    for u in ctx.unopened():
        where = "USB device %04x:%04x on bus %03d address %03d" % (
            u["vendor"], u["product"], u["bus"], u["address"])
        if u["error"] == errors.ACCESS:
            lines.append("%s: permission denied: %s" % (where, PERMISSION_HINT))
        else:
            lines.append("%s could not be opened: %s" % (where, ctx.strerror(u["error"])))
    return lines
