"""`ivx doctor`: checks what an instrument needs on this machine, one line per finding, and
says what to do about each problem: the libusb in use, the udev rule, every USB device node
with an instrument's id and whether this user may open it, and the instruments found."""

import ctypes
import glob
import os
from typing import List, Tuple

from .common import PERMISSION_HINT, unopened_devices

# The instruments' USB vendor and product ids, as the library probes them (library/usb_ids.h).
USB_IDS = ((0x3e71, 0x4e01), (0x3e72, 0x5701), (0x3e73, 0x5702))
# Where udev reads rules, in its order of precedence; /usr/local is not among them.
UDEV_DIRS = ("/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
             "/lib/udev/rules.d")
RULE_NAME = "60-libivx.rules"


def add_parser(commands, common) -> None:
    p = commands.add_parser(
        "doctor", parents=[common], help="check permissions, the udev rule and the instruments",
        description="Check the libusb in use, the udev rule, every USB device with an "
                    "instrument's id and whether this user may open it, and the instruments "
                    "found; say what to do about each problem. Exit status 1 when a problem "
                    "was found.")
    p.set_defaults(run=run)


class Report:
    def __init__(self) -> None:
        self.problems = 0

    def ok(self, text: str) -> None:
        print("ok       " + text)

    def info(self, text: str) -> None:
        print("info     " + text)

    def problem(self, text: str, fix: str) -> None:
        self.problems += 1
        print("PROBLEM  " + text)
        print("         fix: " + fix)


def libusb_version() -> str:
    """The version of the libusb-1.0 that the library runs on (the virtual bus, when loaded)."""
    from ivx import _lib
    lib = _lib.virtual_bus() or ctypes.CDLL("libusb-1.0.so.0")

    class Version(ctypes.Structure):
        _fields_ = [("major", ctypes.c_uint16), ("minor", ctypes.c_uint16),
                    ("micro", ctypes.c_uint16), ("nano", ctypes.c_uint16),
                    ("rc", ctypes.c_char_p), ("describe", ctypes.c_char_p)]

    lib.libusb_get_version.restype = ctypes.POINTER(Version)
    v = lib.libusb_get_version().contents
    text = "%d.%d.%d.%d%s" % (v.major, v.minor, v.micro, v.nano, (v.rc or b"").decode())
    describe = (v.describe or b"").decode()
    return text + (" (%s)" % describe if describe else "")


def rule_files(roots: Tuple[str, ...]) -> List[str]:
    """Rule files under ROOTS that name one of the instruments' vendor ids."""
    found = []
    for root in roots:
        for path in sorted(glob.glob(os.path.join(root, "*.rules"))):
            try:
                with open(path, errors="replace") as f:
                    text = f.read().lower()
            except OSError:
                continue
            if any('"%04x"' % vid in text for vid, _ in USB_IDS):
                found.append(path)
    return found


def usb_nodes(sysfs: str = "/sys/bus/usb/devices"):
    """(vendor, product, device node) of every USB device with an instrument's ids."""
    def field(dev: str, name: str) -> str:
        with open(os.path.join(dev, name)) as f:
            return f.read().strip()

    out = []
    for dev in sorted(glob.glob(os.path.join(sysfs, "*"))):
        try:
            ids = (int(field(dev, "idVendor"), 16), int(field(dev, "idProduct"), 16))
            bus, num = int(field(dev, "busnum")), int(field(dev, "devnum"))
        except (OSError, ValueError):
            continue
        if ids in USB_IDS:
            out.append((ids[0], ids[1], "/dev/bus/usb/%03d/%03d" % (bus, num)))
    return out


def installed_rule() -> str:
    """The rule file of this installation (beside the library), or of the build tree the
    library comes from, if there is one."""
    from ivx import _lib
    libdir = os.path.dirname(os.path.realpath(_lib.find_library()))
    for path in (os.path.join(libdir, "udev", "rules.d", RULE_NAME),
                 os.path.join(libdir, "..", "lib", "udev", "rules.d", RULE_NAME),
                 os.path.join(libdir, "..", "packaging", RULE_NAME)):
        if os.path.exists(path):
            return os.path.normpath(path)
    return ""


def check_permissions(report: Report) -> int:
    """The udev rule and the device nodes; returns the number of instrument nodes."""
    rules = rule_files(UDEV_DIRS)
    source = installed_rule() or "<prefix>/lib/udev/rules.d/%s" % RULE_NAME
    if rules:
        report.ok("udev rule installed: %s" % ", ".join(rules))
    else:
        report.problem("no udev rule for the instruments in %s" % ", ".join(UDEV_DIRS),
                       "sudo cp %s /etc/udev/rules.d/ && sudo udevadm control --reload && "
                       "sudo udevadm trigger, then plug the instrument in again" % source)

    nodes = usb_nodes()
    if not nodes:
        report.info("no USB device with an instrument's id is connected")
    for vid, pid, node in nodes:
        if os.access(node, os.R_OK | os.W_OK):
            report.ok("%s (%04x:%04x): this user may open it" % (node, vid, pid))
        else:
            report.problem("%s (%04x:%04x): permission denied for this user" % (node, vid, pid),
                           PERMISSION_HINT + "; on a machine without a seat also "
                           "'sudo adduser %s plugdev' and log in again"
                           % os.environ.get("USER", "$USER"))
    return len(nodes)


def run(args) -> int:
    import ivx
    report = Report()
    if args.virtual:
        ivx.virtual.declare(args.virtual)
    report.info("ivx package %s, libivx %s" % (ivx.__version__, ivx.library_version()))
    report.info("libusb %s" % libusb_version())

    from ivx import _lib
    nodes = 0
    if _lib.virtual_bus() is not None:
        report.info("virtual instruments: no udev rule or device permission is needed")
    else:
        nodes = check_permissions(report)

    found = ivx.scan()
    for i in found:
        report.ok("instrument %s %s, firmware %s, hardware %s"
                  % (i.model, i.serial, i.firmware, i.hardware))
    for line in unopened_devices():
        report.problem(line, PERMISSION_HINT if "permission denied" in line
                       else "unplug the instrument and plug it in again")
    if not found and not nodes:
        report.problem("no instrument found",
                       "connect an instrument (or try --virtual \"wren load_a=1000\")")
    print("%d problem%s found" % (report.problems, "" if report.problems == 1 else "s"))
    return 1 if report.problems else 0
