"""`ivx capture`: measures both channels for a number of samples or seconds, with the sources
the command line gives, into a CSV or .npy file. It reads a stream block by block, so that a
long capture shows a progress bar and Ctrl-C keeps (and writes) what was measured."""

import argparse

import numpy as np

from . import progress
from .common import (COUNT, RATE, RATE_HELP, SECONDS, SOURCE, UsageError, apply_source,
                     check_output, fail, note, open_instrument, output_format, rate_for)
from .values import MAX_COUNT
from .writers import block_values, write_file


def add_parser(commands, common) -> None:
    p = commands.add_parser(
        "capture", parents=[common], help="measure both channels into a file",
        description="Measure both channels of one instrument into FILE (.csv or .npy). "
                    "Ctrl-C stops early, keeps what was measured and exits with status 1.")
    size = p.add_mutually_exclusive_group(required=True)
    size.add_argument("--samples", type=COUNT, metavar="N", help="sample instants to measure")
    size.add_argument("--seconds", type=SECONDS, metavar="T", help="seconds to measure")
    p.add_argument("--rate", type=RATE, metavar="R", help=RATE_HELP)
    p.add_argument("--source", type=SOURCE, action="append", default=[], metavar="CH=SIGNAL",
                   help="what a channel forces: a=2.5V, b=10mA, a=hiz, a=sine:0V:5V:1kHz "
                        "(also square, sawtooth, stairstep, triangle; square takes :DUTY)")
    p.add_argument("-o", "--output", required=True, metavar="FILE",
                   help="the file to write: a name ending in .csv or .npy, or - for CSV on "
                        "standard output")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="show a progress bar (default: for captures longer than a second "
                        "when standard error is a terminal)")
    p.set_defaults(run=run)


def run(args) -> int:
    import ivx
    output_format(args.output)
    check_output(args.output, "-o")
    channels = [s.channel for s in args.source]
    if len(set(channels)) != len(channels):
        raise UsageError("--source names a channel twice")
    with open_instrument(args) as inst:
        asked = rate_for(inst, args.rate)
        rate = inst.actual_rate(asked)  # what the instrument runs at: the file's time axis
        total = args.samples if args.samples is not None else int(round(args.seconds * rate))
        if total < 1:
            raise UsageError("the capture holds no sample at %g samples per second" % rate)
        if total > MAX_COUNT:
            raise UsageError("--seconds %g: at most %g s at %g samples per second (%d samples)"
                             % (args.seconds, MAX_COUNT / rate, rate, MAX_COUNT))
        for source in args.source:
            apply_source(inst, source)
        times = np.empty(total, dtype=np.float64)
        values = np.empty((total, 4), dtype=np.float32)
        got, dropped, interrupted, failure = 0, 0, False, None
        bar = progress.bar(total, rate, args.progress)
        try:
            with inst.stream(rate=asked, on_drop="ignore") as stream:
                for block in stream:
                    n = min(len(block), total - got)
                    dropped += block.dropped
                    times[got:got + n] = (block.index + np.arange(n)) / rate
                    values[got:got + n] = block_values(block.voltage[:, :n], block.current[:, :n])
                    got += n
                    bar.update(n)
                    if got == total:
                        break
        except KeyboardInterrupt:
            interrupted = True
        except ivx.Error as e:  # a departure or a failed transfer: keep what came before it
            failure = e
        finally:
            bar.close()
    write_file(args.output, times[:got], values[:got])
    if failure is not None:
        return fail("capture", "%s; kept %d of %d samples (%.3f s) in %s"
                    % (failure, got, total, got / rate, args.output))
    if interrupted:
        return fail("capture", "interrupted: kept %d of %d samples (%.3f s) in %s"
                    % (got, total, got / rate, args.output))
    if dropped:
        return fail("capture", "%d samples were lost (the computer fell behind the stream); "
                    "the file has %d samples with gaps in time" % (dropped, got))
    note("capture", "%d samples (%.3f s at %g samples per second) of %s %s in %s"
         % (got, got / rate, rate, inst.model, inst.serial, args.output))
    return 0
