"""`ivx sweep`: steps one channel's output from one level to another, measures the channel's
voltage and current at each step (the mean after the output settled) and prints the table;
optionally writes it as CSV and plots the I-V curve (matplotlib)."""

import sys

import numpy as np

from .common import (CHANNEL, COUNT, LEVEL, RATE, RATE_HELP, UsageError, apply_source, note,
                     open_instrument, output_format, rate_for)
from .values import Source


def add_parser(commands, common) -> None:
    p = commands.add_parser(
        "sweep", parents=[common], help="sweep a channel's output and measure an I-V curve",
        description="Step CHANNEL from --from to --to in --steps steps (volts: the channel "
                    "sources voltage; amperes: it sources current) and print the measured "
                    "voltage and current at each step.")
    p.add_argument("--channel", type=CHANNEL, required=True, metavar="CH", help="a or b")
    p.add_argument("--from", dest="start", type=LEVEL, required=True, metavar="LEVEL",
                   help="first level, e.g. 0V or -10mA")
    p.add_argument("--to", dest="stop", type=LEVEL, required=True, metavar="LEVEL",
                   help="last level, in the unit of --from")
    p.add_argument("--steps", type=COUNT, default=21, metavar="N",
                   help="number of levels, ends included (default 21)")
    p.add_argument("--samples", type=COUNT, default=1000, metavar="N",
                   help="samples measured at each level (default 1000)")
    p.add_argument("--settle", type=COUNT, default=100, metavar="N",
                   help="samples left out of each mean while the output settles (default 100)")
    p.add_argument("--rate", type=RATE, metavar="R", help=RATE_HELP)
    p.add_argument("-o", "--output", metavar="FILE.csv", help="also write the table as CSV")
    p.add_argument("--plot", metavar="FILE.png", help="plot the I-V curve into an image file")
    p.set_defaults(run=run)


def run(args) -> int:
    (start, unit), (stop, stop_unit) = args.start, args.stop
    if unit != stop_unit:
        raise UsageError("--from and --to must be both volts or both amperes")
    if args.output:
        output_format(args.output, (".csv",))
    if args.settle >= args.samples:
        raise UsageError("--settle must leave some of the --samples")
    pyplot = load_pyplot() if args.plot else None
    levels = np.linspace(start, stop, args.steps) if args.steps > 1 else np.array([start])
    rows = []
    with open_instrument(args) as inst:
        rate = rate_for(inst, args.rate)
        name = "AB"[args.channel]
        print("sweeping channel %s of %s %s" % (name, inst.model, inst.serial))
        print()
        print("  %s   measured (V)   measured (mA)" % ("set (V)" if unit == "V" else "set (mA)"))
        channel = inst.channels[args.channel]
        for level in levels:
            apply_source(inst, Source(args.channel, "constant", unit, value=float(level)))
            cap = inst.capture(samples=args.samples, rate=rate)
            v = float(cap.voltage[args.channel, args.settle:].mean())
            i = float(cap.current[args.channel, args.settle:].mean())
            rows.append((float(level), v, i))
            shown = level if unit == "V" else level * 1000
            print("  %7.3f   %12.4f   %13.4f" % (shown, v, i * 1000))
            sys.stdout.flush()
        channel.constant(0.0)
    print()
    table = np.array(rows)
    print(summary(table))
    if args.output:
        with open(args.output, "w", newline="") as out:
            out.write("set_%s,voltage_V,current_A\n" % unit)
            for row in rows:
                out.write("%.7g,%.7g,%.7g\n" % row)
        note("sweep", "table written to %s" % args.output)
    if args.plot:
        plot(pyplot, table, name, args.plot)
        note("sweep", "I-V curve saved as %s" % args.plot)
    return 0


def summary(table: np.ndarray) -> str:
    """The resistance the points describe: the slope of voltage over current (least squares)."""
    v, i = table[:, 1], table[:, 2]
    if len(table) < 2 or np.ptp(i) < 1e-6:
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


def plot(plt, table: np.ndarray, channel: str, path: str) -> None:
    fig, ax = plt.subplots()
    ax.plot(table[:, 1], table[:, 2] * 1000, "o-")
    ax.set_xlabel("measured voltage (V)")
    ax.set_ylabel("measured current (mA)")
    ax.set_title("I-V curve of channel %s" % channel)
    ax.grid(True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
