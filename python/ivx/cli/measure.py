"""`ivx measure`: one reading of both channels, as a meter with an integration time gives it:
the mean voltage and current of each channel over an aperture and their spread, with the
sources the command line gives, as text or JSON."""

import json

from .common import (RATE, RATE_HELP, SOURCE, UsageError, apply_source, arg_type,
                     check_sources, open_instrument, rate_for)
from .values import parse_time_or_samples

APERTURE = arg_type(parse_time_or_samples, "time")


def add_parser(commands, common) -> None:
    p = commands.add_parser(
        "measure", parents=[common], help="one reading of both channels",
        description="Measure both channels for --aperture and print each channel's mean "
                    "voltage and current and their standard deviations.")
    p.add_argument("--aperture", type=APERTURE, default=(0.1, None), metavar="T",
                   help="the time the means cover (default 100ms; a bare number: samples)")
    p.add_argument("--source", type=SOURCE, action="append", default=[], metavar="CH=SIGNAL",
                   help="what a channel forces, as for 'ivx capture'")
    p.add_argument("--rate", type=RATE, metavar="R", help=RATE_HELP)
    p.add_argument("--json", action="store_true", help="print the reading as one JSON object")
    p.set_defaults(run=run)


def run(args) -> int:
    check_sources(args.source)
    with open_instrument(args) as inst:
        rate = rate_for(inst, args.rate)
        seconds, samples = args.aperture
        aperture = seconds if samples is None else samples / rate
        if round(aperture * rate) < 1:
            raise UsageError("--aperture holds no sample at %g samples per second" % rate)
        for source in args.source:
            apply_source(inst, source)
        r = inst.measure(aperture=aperture, rate=rate)
    if args.json:
        print(json.dumps({
            "serial": r.serial, "model": r.model, "aperture_s": r.aperture, "rate": r.rate,
            "samples": r.samples,
            "channels": {name: {"voltage_V": float(r.voltage[k]), "current_A": float(r.current[k]),
                                "voltage_std_V": float(r.voltage_std[k]),
                                "current_std_A": float(r.current_std[k])}
                         for k, name in enumerate("ab")}}))
        return 0
    print("%s %s, %g s at %g samples per second:" % (r.model, r.serial, r.aperture, r.rate))
    for k, name in enumerate("AB"):
        print("  channel %s: %10.5f V (sd %.2g V)   %10.5f mA (sd %.2g mA)" % (
            name, r.voltage[k], r.voltage_std[k], r.current[k] * 1000, r.current_std[k] * 1000))
    return 0
