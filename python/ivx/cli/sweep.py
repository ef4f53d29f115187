"""`ivx sweep`: sweeps one channel's output in one run (linear, by step, logarithmic, a list,
up and down), measures the channel's voltage and current at each level (the mean over its
aperture after its settle time), marks the levels in compliance, and prints the table;
optionally writes it as CSV and plots the I-V curve (matplotlib). Other --device instruments
measure in the same run."""

import sys

import numpy as np

from .common import (CHANNEL, COUNT, LEVEL, RATE, RATE_HELP, SOURCE, UsageError, apply_source,
                     arg_type, check_output, fail, note, open_instruments, output_format,
                     rate_for)
from .values import parse_level, parse_time_or_samples

SETTLE = arg_type(parse_time_or_samples, "time")


def parse_list(text: str):
    """"0V,1V,2.5V": the levels and their one unit."""
    levels = [parse_level(part) for part in text.split(",") if part.strip()]
    if not levels:
        raise ValueError("%r holds no level" % text)
    units = {unit for _, unit in levels}
    if len(units) > 1:
        raise ValueError("%r: the levels must be all volts or all amperes" % text)
    return [value for value, _ in levels], units.pop()


LIST = arg_type(parse_list, "list")


def add_parser(commands, common) -> None:
    p = commands.add_parser(
        "sweep", parents=[common], help="sweep a channel's output and measure an I-V curve",
        description="Sweep CHANNEL from --from to --to in one run (volts: the channel sources "
                    "voltage; amperes: it sources current), holding each level for --settle "
                    "and then measuring it for --aperture, and print each level's mean "
                    "voltage and current; levels the channel did not reach are marked in "
                    "compliance (*). A second --device measures in the same run. Ctrl-C or a "
                    "failure keeps the levels measured (written to -o) and exits with status 1.")
    p.add_argument("--channel", type=CHANNEL, required=True, metavar="CH", help="a or b")
    p.add_argument("--from", dest="start", type=LEVEL, metavar="LEVEL",
                   help="first level, e.g. 0V or -10mA")
    p.add_argument("--to", dest="stop", type=LEVEL, metavar="LEVEL",
                   help="last level, in the unit of --from")
    spacing = p.add_mutually_exclusive_group()
    spacing.add_argument("--points", type=COUNT, metavar="N",
                         help="number of levels, ends included (default 21)")
    spacing.add_argument("--steps", dest="points", type=COUNT, help=argparse_suppress())
    spacing.add_argument("--step", type=LEVEL, metavar="LEVEL",
                         help="the step from level to level instead of --points")
    spacing.add_argument("--list", dest="levels", type=LIST, metavar="LEVELS",
                         help="the levels themselves instead of --from/--to, e.g. 0V,1V,2.5V")
    p.add_argument("--log", action="store_true", help="levels evenly spaced on a log scale")
    p.add_argument("--dual", action="store_true", help="sweep up, then back down")
    p.add_argument("--settle", type=SETTLE, default=(1e-3, None), metavar="T",
                   help="time each level is held before it is measured (default 1ms)")
    p.add_argument("--aperture", type=SETTLE, default=(1e-3, None), metavar="T",
                   help="time each level is measured for, its mean (default 1ms)")
    p.add_argument("--samples", type=COUNT, help=argparse_suppress())
    p.add_argument("--limit", type=LEVEL, metavar="LEVEL",
                   help="stop after the first level whose measured current (voltage sweeps, "
                        "e.g. 10mA) or voltage (current sweeps) is beyond LEVEL; a HERON's "
                        "current limit is set to cover it")
    p.add_argument("--source", type=SOURCE, action="append", default=[], metavar="CH=SIGNAL",
                   help="what the other channel forces during the sweep (a bias), e.g. b=1V")
    p.add_argument("--rate", type=RATE, metavar="R", help=RATE_HELP)
    p.add_argument("-o", "--output", metavar="FILE.csv",
                   help="also write the table as CSV (- for standard output)")
    p.add_argument("--plot", metavar="FILE.png", help="plot the I-V curve into an image file")
    p.set_defaults(run=run, several_devices=True)


def argparse_suppress():
    import argparse
    return argparse.SUPPRESS


def _levels_of(args):
    """(levels, unit) from --list or --from/--to with --points/--step/--log/--dual."""
    from ivx.sweep import levels as sweep_levels
    if args.levels is not None:
        if args.start is not None or args.stop is not None:
            raise UsageError("--list replaces --from and --to")
        if args.log:
            raise UsageError("--log needs --from and --to")
        values, unit = args.levels
        return sweep_levels(values=values, dual=args.dual), unit
    if args.start is None or args.stop is None:
        raise UsageError("give --from and --to, or --list")
    (start, unit), (stop, stop_unit) = args.start, args.stop
    if unit != stop_unit:
        raise UsageError("--from and --to must be both volts or both amperes")
    step = None
    if args.step is not None:
        step, step_unit = args.step
        if step_unit != unit:
            raise UsageError("--step must be in the unit of --from (%s)" % unit)
    points = args.points if args.points is not None or step is not None else 21
    try:
        return sweep_levels(start, stop, points, step=step, spacing="log" if args.log else
                          "linear", dual=args.dual), unit
    except (TypeError, ValueError) as e:
        raise UsageError(str(e)) from None


def _seconds(value, rate: float) -> float:
    """--settle/--aperture: seconds, or a whole number of samples (given as a bare number)."""
    seconds, samples = value
    return seconds if samples is None else samples / rate


def run(args) -> int:
    import ivx
    from ivx.sweep import check as sweep_checks
    unit = args.levels[1] if args.levels is not None else (args.start or (0.0, "V"))[1]
    if args.output:
        output_format(args.output, (".csv",))
        check_output(args.output, "-o")
    if args.plot:
        output_format(args.plot, (".png", ".svg", ".pdf"))
        check_output(args.plot, "--plot")
    for source in args.source:
        if source.channel == args.channel:
            raise UsageError("--source names the swept channel %s" % "AB"[args.channel])
    limit = None
    if args.limit is not None:
        limit, limit_unit = args.limit
        wanted = "A" if unit == "V" else "V"
        if limit_unit != wanted:
            raise UsageError("--limit of a %s sweep is in %s, not %s" % (
                "voltage" if unit == "V" else "current", wanted, limit_unit))
    pyplot = load_pyplot() if args.plot else None
    mode = ivx.Mode.SVMI if unit == "V" else ivx.Mode.SIMV
    name = "AB"[args.channel]
    with open_instruments(args) as instruments:
        levels, unit = _levels_of(args)
        inst = instruments[0]
        rate = rate_for(instruments, args.rate)
        settle = _seconds(args.settle, rate)
        aperture = _seconds(args.aperture, rate)
        if args.samples is not None:  # the older form: samples per level, settle included
            aperture = args.samples / rate - settle
            if aperture <= 0:
                raise UsageError("--settle must leave some of the --samples")
        try:  # before the bias changes any output
            sweep_checks(instruments, name.lower(), mode, levels, settle, aperture,
                                   limit, rate)
        except ValueError as e:
            raise UsageError(str(e)) from None
        for source in args.source:
            apply_source(inst, source)
        kwargs = dict(values=levels, settle=settle, aperture=aperture, limit=limit, rate=rate)
        failure, interrupted, results = None, False, None
        try:
            print("sweeping channel %s of %s %s" % (name, inst.model, inst.serial))
            sys.stdout.flush()
            results = ivx.sweep(instruments, name.lower(), mode, **kwargs)
        except ivx.SweepInterrupted as e:
            interrupted, results = True, e.results
        except ivx.Error as e:
            failure, results = e, getattr(e, "results", None)
            if results is None:
                raise
        except ValueError as e:
            raise UsageError(str(e)) from None
    res = results[0]
    print()
    print("  %s   measured (V)   measured (mA)" % ("set (V)" if unit == "V" else "set (mA)"))
    for k in range(res.points):
        shown = res.set[k] if unit == "V" else res.set[k] * 1000
        print("  %7.3f   %12.4f   %13.4f%s" % (shown, res.voltage[args.channel, k],
                                               res.current[args.channel, k] * 1000,
                                               "  *" if res.compliance[k] else ""))
    print()
    if res.compliance.any():
        print("* in compliance: the channel did not reach the level")
    if res.limited:
        print("stopped at the limit of %s: channel %s switched to high impedance"
              % (format_level(limit or 0.0, "A" if unit == "V" else "V"), name))
    print(summary(np.column_stack([res.set, res.voltage[args.channel],
                                   res.current[args.channel]])))
    for other in results[1:]:
        print("%s %s measured A %.4f V %.4f mA, B %.4f V %.4f mA (means over the sweep)" % (
            other.model, other.serial, other.voltage[0].mean(), other.current[0].mean() * 1000,
            other.voltage[1].mean(), other.current[1].mean() * 1000))
    if args.output:
        write_table(args.output, res, unit, args.channel)
        if args.output != "-":
            note("sweep", "table written to %s" % args.output)
    if args.plot and res.points:
        plot(pyplot, res, args.channel, name, args.plot)
        note("sweep", "I-V curve saved as %s" % args.plot)
    if failure is not None:
        return fail("sweep", "%s; kept %d of %d levels" % (failure, res.points, len(levels)))
    if interrupted:
        return fail("sweep", "interrupted: kept %d of %d levels" % (res.points, len(levels)))
    return 0


def format_level(value: float, unit: str) -> str:
    return "%g %s" % (value, unit) if unit == "V" else "%g mA" % (value * 1000)


def write_table(path: str, res, unit: str, channel: int) -> None:
    out = sys.stdout if path == "-" else open(path, "w", newline="")
    try:
        out.write("set_%s,voltage_V,current_A,compliance\n" % unit)
        for k in range(res.points):
            out.write("%.7g,%.7g,%.7g,%d\n" % (res.set[k], res.voltage[channel, k],
                                               res.current[channel, k], res.compliance[k]))
    finally:
        if out is not sys.stdout:
            out.close()


def summary(table: np.ndarray) -> str:
    """The resistance the points describe: the slope of voltage over current (least squares)."""
    v, i = table[:, 1], table[:, 2]
    if len(table) < 2:
        return "one level: no slope"
    if np.ptp(i) < 1e-6:
        return "no current change: the channel drives an open circuit"
    slope = np.polyfit(i, v, 1)[0]
    return "slope dV/dI: %.1f Ohm" % slope


def load_pyplot():
    """matplotlib's pyplot for image files, checked before anything is measured."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise UsageError("--plot needs matplotlib (Debian: python3-matplotlib)") from None
    return plt


def plot(plt, res, channel: int, name: str, path: str) -> None:
    fig, ax = plt.subplots()
    v, i = res.voltage[channel], res.current[channel] * 1000
    ax.plot(v, i, "o-", label="measured")
    if res.compliance.any():
        ax.plot(v[res.compliance], i[res.compliance], "rx", markersize=10,
                label="in compliance")
        ax.legend()
    ax.set_xlabel("measured voltage (V)")
    ax.set_ylabel("measured current (mA)")
    ax.set_title("I-V curve of channel %s" % name)
    ax.grid(True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
