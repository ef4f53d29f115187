"""`ivx record`: a run of one instrument or several written straight to a file of any format
(.h5, .sr, .csv, .npz, .npy) as it is measured, for any length with bounded memory, at the
instrument's rate or as averaged slow logging; it ends at --seconds or --samples, Ctrl-C,
SIGTERM, the instrument leaving or a full disk, and the file says which."""

from .common import (COUNT, RATE, SECONDS, SOURCE, UsageError, apply_source, check_sources,
                     fail, note, open_instruments, output_path)
from .recording import record


def add_parser(commands, common) -> None:
    p = commands.add_parser(
        "record", parents=[common],
        help="record to a file of any length (.h5, .sr, .csv, .npz, .npy)",
        description="Record both channels of one or several instruments straight to FILE "
                    "as they are measured, until --seconds, --samples, Ctrl-C or SIGTERM. "
                    "The file stays valid however the recording ends and its metadata says "
                    "why it ended. A --rate below the instrument's lowest, or --average N, "
                    "records the mean, minimum and maximum of each interval.")
    size = p.add_mutually_exclusive_group()
    size.add_argument("--samples", type=COUNT, metavar="N",
                      help="values to record (1M, 500k, ...)")
    size.add_argument("--seconds", type=SECONDS, metavar="T",
                      help="how long to record (90s, 10min, 2h, ...)")
    p.add_argument("--rate", type=RATE, metavar="R",
                   help="values per second (default 100k, or the highest rate every "
                        "instrument runs at if lower); below the instrument's lowest rate "
                        "each value averages an interval")
    p.add_argument("--average", type=COUNT, metavar="N",
                   help="record the mean, minimum and maximum of every N samples")
    p.add_argument("--source", type=SOURCE, action="append", default=[], metavar="CH=SIGNAL",
                   help="what a channel of every instrument forces, as for 'ivx capture'")
    p.add_argument("-o", "--output", required=True, metavar="FILE",
                   help="the file: .h5, .sr, .csv, .npz or .npy (one instrument)")
    p.set_defaults(run=run, several_devices=True)


def run(args) -> int:
    path = output_path(args.output)
    check_sources(args.source)
    if path == "-":
        raise UsageError("-o -: a recording goes to a file")
    with open_instruments(args) as instruments:
        if path.lower().endswith(".npy") and len(instruments) > 1:
            raise UsageError("a .npy file holds one instrument: use .h5, .sr, .csv or .npz")
        for inst in instruments:
            for source in args.source:
                apply_source(inst, source)
        outcome = record(instruments, path, args.rate, args.samples, args.seconds, args.average)
    what = "%d values of %d instrument%s in %s" % (
        outcome.samples, len(instruments), "" if len(instruments) == 1 else "s", path)
    if outcome.failure is not None:
        return fail("record", "%s; the recording ended (%s) with %s"
                    % (outcome.failure, outcome.reason, what))
    if outcome.dropped:
        return fail("record", "%s: %d samples were lost (the computer fell behind); the file "
                    "says where" % (what, outcome.dropped))
    if outcome.interrupted and outcome.limit is not None:
        return fail("record", "%s; kept %s" % (outcome.reason, what))
    note("record", "%s (%s)" % (what, outcome.reason))
    return 0
