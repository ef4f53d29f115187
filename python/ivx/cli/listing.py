"""`ivx list`: the instruments connected, one a line (serial, model, firmware, hardware), or
as JSON; devices with the instruments' USB ids that could not be opened are named on
standard error with what to do."""

import json

from .common import devices, fail, note, unopened_devices


def add_parser(commands, common) -> None:
    p = commands.add_parser(
        "list", parents=[common], help="list the instruments connected",
        description="List the instruments connected: serial number, model, firmware and "
                    "hardware version, one instrument a line.")
    p.add_argument("--json", action="store_true",
                   help="print a JSON list of objects with the keys serial, model, firmware, "
                        "hardware")
    p.set_defaults(run=run)


def run(args) -> int:
    import ivx
    found = ivx.scan(virtual=args.virtual)
    wanted = devices(args)
    if wanted:
        found = [i for i in found if any(i.serial.startswith(d) for d in wanted)]
    if args.json:
        print(json.dumps([{"serial": i.serial, "model": i.model, "firmware": i.firmware,
                           "hardware": i.hardware} for i in found], indent=2))
    else:
        for i in found:
            print("%s  %-5s  firmware %s  hardware %s" % (i.serial, i.model, i.firmware,
                                                          i.hardware))
    for line in unopened_devices():
        note("list", line)
    if wanted and not found:
        return fail("list", "no instrument with serial %r is connected" % wanted[0])
    return 0
