"""`ivx stream`: CSV lines of both channels, as they are measured, to standard output or a
file, until Ctrl-C or the given time; samples lost because the reader fell behind are
reported on standard error as they happen, and make the exit status 1."""

import sys

from .aligned import Aligner, columns
from .common import (RATE, RATE_HELP, SECONDS, SOURCE, apply_source, check_output, fail, note,
                     open_instruments, output_format, rate_for)
from .writers import COLUMNS, CsvWriter, sample_times


def add_parser(commands, common) -> None:
    p = commands.add_parser(
        "stream", parents=[common], help="stream CSV lines until Ctrl-C",
        description="Stream both channels of one instrument as CSV lines (time, A voltage, "
                    "A current, B voltage, B current) until Ctrl-C or --seconds. Several "
                    "--device instruments stream in step, their columns named SERIAL:COLUMN; "
                    "--source sets the first one.")
    p.add_argument("--rate", type=RATE, metavar="R", help=RATE_HELP)
    p.add_argument("--seconds", type=SECONDS, metavar="T", help="stop after T seconds")
    p.add_argument("--source", type=SOURCE, action="append", default=[], metavar="CH=SIGNAL",
                   help="what a channel forces, as for 'ivx capture'")
    p.add_argument("-o", "--output", default="-", metavar="FILE",
                   help="CSV file to write, or - for standard output (the default)")
    p.set_defaults(run=run, several_devices=True)


def run(args) -> int:
    import ivx
    output_format(args.output, (".csv",))
    check_output(args.output, "-o")
    out = sys.stdout if args.output == "-" else open(args.output, "w", newline="")
    got, dropped, failure = 0, 0, None
    try:
        with open_instruments(args) as instruments:
            inst = instruments[0]
            asked = rate_for(instruments, args.rate)
            rate = inst.actual_rate(asked)  # what the instrument runs at: the time column
            limit = None if args.seconds is None else max(1, int(round(args.seconds * rate)))
            for source in args.source:
                apply_source(inst, source)
            several = len(instruments) > 1
            writer = CsvWriter(out, columns([i.serial for i in instruments], COLUMNS[1:])
                               if several else None)
            rows = Aligner(len(instruments))
            try:
                with ivx.stream(instruments, rate=asked, on_drop="ignore") as stream:
                    for step in stream:
                        blocks = step if isinstance(step, tuple) else (step,)
                        for who, block in zip(instruments, blocks):
                            if block.dropped:
                                dropped += block.dropped
                                note("stream", "%d samples%s dropped before sample %d (the "
                                     "reader fell behind)" % (
                                         block.dropped, " of %s" % who.serial if several
                                         else "", block.index))
                        ready = rows.add(blocks)
                        if ready is None:
                            continue
                        first, values = ready
                        n = len(values) if limit is None else min(len(values), limit - got)
                        writer.write(sample_times(first, n, rate), values[:n])
                        got += n
                        if limit is not None and got >= limit:
                            break
            except KeyboardInterrupt:
                pass
            except ivx.Error as e:  # a departure or a failed transfer ends the stream
                failure = e
            out.flush()
    finally:
        if out is not sys.stdout:
            out.close()
    if failure is not None:
        return fail("stream", "%s; %d samples written, %d dropped" % (failure, got, dropped))
    if dropped:
        return fail("stream", "%d samples written, %d samples dropped" % (got, dropped))
    note("stream", "%d samples written, none dropped" % got)
    return 0
