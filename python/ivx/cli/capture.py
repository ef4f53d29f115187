"""`ivx capture`: measures both channels for a number of samples or seconds, with the sources
the command line gives, into a file of any format (.h5, .sr, .csv, .npz, .npy). It records
block by block, so that memory stays bounded, a long capture shows a progress bar and Ctrl-C
keeps (and writes) what was measured."""

import argparse

from .common import (COUNT, RATE, RATE_HELP, SECONDS, SOURCE, UsageError, apply_source,
                     check_sources, fail, note, open_instruments, output_path, rate_for)
from .recording import record
from .values import MAX_COUNT


def add_parser(commands, common) -> None:
    p = commands.add_parser(
        "capture", parents=[common], help="measure both channels into a file",
        description="Measure both channels of one instrument into FILE (.h5, .sr, .csv, "
                    ".npz or .npy). Several --device instruments are measured in one run "
                    "(--source sets the first one). "
                    "Ctrl-C stops early, keeps what was measured and exits with status 1.")
    size = p.add_mutually_exclusive_group(required=True)
    size.add_argument("--samples", type=COUNT, metavar="N", help="sample instants to measure")
    size.add_argument("--seconds", type=SECONDS, metavar="T", help="seconds to measure")
    p.add_argument("--rate", type=RATE, metavar="R", help=RATE_HELP)
    p.add_argument("--source", type=SOURCE, action="append", default=[], metavar="CH=SIGNAL",
                   help="what a channel forces: a=2.5V, b=10mA, a=hiz, a=sine:0V:5V:1kHz "
                        "(also square, sawtooth, stairstep, triangle; square takes :DUTY)")
    p.add_argument("-o", "--output", required=True, metavar="FILE",
                   help="the file to write: a name ending in .h5, .sr, .csv, .npz or .npy, "
                        "or - for CSV on standard output")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="show a progress bar (default: for captures longer than a second "
                        "when standard error is a terminal)")
    p.set_defaults(run=run, several_devices=True)


def run(args) -> int:
    path = output_path(args.output)
    check_sources(args.source)
    with open_instruments(args) as instruments:
        inst = instruments[0]
        rate = rate_for(instruments, args.rate)
        made = inst.actual_rate(rate)
        total = args.samples if args.samples is not None else int(round(args.seconds * made))
        if total < 1:
            raise UsageError("the capture holds no sample at %g samples per second" % made)
        if total > MAX_COUNT:
            raise UsageError("--seconds %g: at most %g s at %g samples per second (%d samples)"
                             % (args.seconds, MAX_COUNT / rate, rate, MAX_COUNT))
        for source in args.source:
            apply_source(inst, source)
        outcome = record(instruments, path, rate, args.samples, args.seconds,
                         bar_wanted=args.progress)
    got, total, made = outcome.samples, outcome.limit or 0, outcome.rate or rate
    if outcome.failure is not None:
        return fail("capture", "%s; kept %d of %d samples (%.3f s) in %s"
                    % (outcome.failure, got, total, got / made, args.output))
    if outcome.interrupted:
        return fail("capture", "interrupted: kept %d of %d samples (%.3f s) in %s"
                    % (got, total, got / made, args.output))
    if outcome.dropped:
        return fail("capture", "%d samples were lost (the computer fell behind the stream); "
                    "the file has %d samples with gaps in time" % (outcome.dropped, got))
    note("capture", "%d samples (%.3f s at %g samples per second) of %s in %s"
         % (got, got / made, made, ", ".join("%s %s" % (i.model, i.serial) for i in instruments),
            args.output))
    return 0
