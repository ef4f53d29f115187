"""`ivx list`: the instruments connected, one a line (serial, model, firmware, hardware), or
as JSON with each one's rate range and the ranges its channels force; devices with the
instruments' USB ids that could not be opened are named on standard error with what to do,
and so is an empty bus."""

import ctypes
import json

from .common import devices, fail, note, unopened_devices


def add_parser(commands, common) -> None:
    p = commands.add_parser(
        "list", parents=[common], help="list the instruments connected",
        description="List the instruments connected: serial number, model, firmware and "
                    "hardware version, one instrument a line.")
    p.add_argument("--json", action="store_true",
                   help="print a JSON list of objects with the keys serial, model, firmware, "
                        "hardware, rate_range (samples per second) and value_range (per "
                        "channel and mode, in V or A)")
    p.set_defaults(run=run)


def run(args) -> int:
    import ivx
    found = ivx.scan(virtual=args.virtual)
    wanted = devices(args)
    if wanted:
        found = [i for i in found if any(i.serial.startswith(d) for d in wanted)]
    if args.json:
        ranges = _ranges()
        print(json.dumps([dict({"serial": i.serial, "model": i.model, "firmware": i.firmware,
                                "hardware": i.hardware}, **ranges.get(i.serial, {}))
                          for i in found], indent=2))
    else:
        for i in found:
            print("%s  %-5s  firmware %s  hardware %s" % (i.serial, i.model, i.firmware,
                                                          i.hardware))
    for line in unopened_devices():
        note("list", line)
    if wanted and not found:
        return fail("list", "no instrument with serial %r is connected" % wanted[0])
    if not found:
        note("list", "no instrument is connected (try 'ivx doctor', or --virtual \"wren\" "
                     "for a virtual one)")
    return 0


def _ranges() -> dict:
    """By serial number: "rate_range" [lowest, highest] and "value_range" {"a": {"SVMI":
    [lo, hi] in volts, "SIMV": [lo, hi] in amperes}, "b": ...}, as the library says."""
    from ivx import _context, _lib
    ctx = _context.get()
    lib = ctx.lib
    out = {}
    lo, hi = ctypes.c_double(), ctypes.c_double()
    with ctx.lock:
        for dev in ctx.devices():
            entry: dict = {}
            if lib.ivx_rate_range(dev, ctypes.byref(lo), ctypes.byref(hi)) == 0:
                entry["rate_range"] = [lo.value, hi.value]
            values: dict = {}
            for ch, name in ((0, "a"), (1, "b")):
                for mode, mode_name in ((1, "SVMI"), (2, "SIMV")):
                    if lib.ivx_value_range(dev, ch, mode, ctypes.byref(lo),
                                           ctypes.byref(hi)) == 0:
                        values.setdefault(name, {})[mode_name] = [lo.value, hi.value]
            if values:
                entry["value_range"] = values
            out[_lib.text(lib.ivx_serial(dev))] = entry
    return out
