# The ivx package benchmarks' common start: a --build option naming the build tree whose
# libivx and virtual bus the package is to use (default: the checkout's build/), and the
# package itself from the checkout's python/ directory.
import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse(**options) -> argparse.Namespace:
    """Parses the command line: --build and one --NAME for each NAME=default given (of the
    default's type); then points the package at that build tree."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="the build tree (default: build/ of this checkout)")
    for name, default in options.items():
        parser.add_argument("--" + name, type=type(default), default=default)
    args = parser.parse_args()
    os.environ["IVX_LIBRARY"] = os.path.join(args.build, "library", "libivx.so.0")
    os.environ["IVX_VIRTUAL_BUS"] = os.path.join(args.build, "simlib", "libusb-1.0.so.0")
    sys.path.insert(0, os.path.join(ROOT, "python"))
    return args
